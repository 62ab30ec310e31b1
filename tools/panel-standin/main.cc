// harbrix-panel-standin: serves the panel's agent interface on loopback for manual runs.
//   harbrix-panel-standin [-listen 127.0.0.1:8080] -key API_KEY -config config.json
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "standin.h"

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8080", key, config_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the flag's value and moves i past it, so the loop does not read
    // it as a flag. Returns false when the flag is the last argument, which leads to the usage
    // text.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "-listen" || a == "--listen") ok = value(listen);
    else if (a == "-key" || a == "--key") ok = value(key);
    else if (a == "-config" || a == "--config") ok = value(config_path);
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "usage: harbrix-panel-standin [-listen host:port] -key API_KEY -config config.json\n");
      return 2;
    }
  }
  if (key.empty() || config_path.empty()) {
    std::fprintf(stderr, "usage: harbrix-panel-standin [-listen host:port] -key API_KEY -config config.json\n");
    return 2;
  }
  // The configuration is read once, before the server starts; a later edit of the file takes
  // effect only after a restart.
  std::ifstream in(config_path);
  if (!in) {
    std::fprintf(stderr, "harbrix-panel-standin: cannot read %s\n", config_path.c_str());
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "harbrix-panel-standin: -listen wants host:port\n");
    return 2;
  }
  std::string host = listen.substr(0, colon);
  int port = std::atoi(listen.c_str() + colon + 1);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask

  harbrix::standin::PanelStandin panel;
  // Has to come before start, or an early request would find no fallback and get a 404.
  panel.serve_panel(key, ss.str());
  if (auto err = panel.start(host, port)) {
    std::fprintf(stderr, "harbrix-panel-standin: %s\n", err.message().c_str());
    return 1;
  }
  // Printed only after the port is bound, so with port 0 it shows the port really chosen. The
  // flush lets a script read it through a pipe.
  std::printf("%s\n", panel.url().c_str());
  std::fflush(stdout);
  int sig = 0;
  // The main thread sleeps here while the server's own threads answer requests.
  sigwait(&set, &sig);
  panel.stop();
  return 0;
}
