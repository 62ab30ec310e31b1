// interop_node_bench: brings up a Node (our device and stack, the standard UDP transport) with
// one peer and serves, on the stack, a TCP sink at port 5201 (reads and discards) and a TCP
// source at port 5202 (writes until the other side goes away). Runs until SIGINT or SIGTERM.
//   interop_node_bench PRIVATE_KEY_B64 ADDRESS LISTEN_PORT PEER_KEY_B64 PEER_ADDRESS ENDPOINT
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "wg/node.h"

using namespace harbrix;

namespace {

void serve(wg::Node& node, uint16_t port, bool sink) {
  auto l = node.net().listen_tcp(node.address(), port);
  if (!l) {
    std::fprintf(stderr, "listen %d: %s\n", port, l.error().message().c_str());
    std::exit(1);
  }
  std::thread([l = std::shared_ptr<StreamListener>(std::move(*l)), sink] {
    for (;;) {
      auto c = l->accept();
      if (!c) return;
      std::thread([c = std::shared_ptr<StreamConn>(std::move(*c)), sink] {
        std::vector<char> buf(1 << 16, 'x');
        if (sink) {
          while (c->read(buf.data(), buf.size())) {
          }
        } else {
          while (!c->write(buf.data(), buf.size()).err) {
          }
        }
        (void)c->close();
      }).detach();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: interop_node_bench PRIVATE_KEY_B64 ADDRESS LISTEN_PORT PEER_KEY_B64 PEER_ADDRESS ENDPOINT\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto key = wg::parse_key(argv[1]);
  auto addr = parse_ip(argv[2]);
  auto peer_key = wg::parse_key(argv[4]);
  auto peer_addr = parse_ip(argv[5]);
  if (!key || !addr || !peer_key || !peer_addr) {
    std::fprintf(stderr, "interop_node_bench: bad key or address\n");
    return 2;
  }
  wg::Options o;
  o.private_key = *key;
  o.address = *addr;
  o.listen_port = std::atoi(argv[3]);
  o.logf = [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); };
  auto node = wg::new_node(o);
  if (!node) {
    std::fprintf(stderr, "interop_node_bench: %s\n", node.error().message().c_str());
    return 1;
  }
  if (auto e = (*node)->set_peers({wg::Peer{*peer_key, *peer_addr, argv[6], 25}})) {
    std::fprintf(stderr, "interop_node_bench: %s\n", e.message().c_str());
    return 1;
  }
  serve(**node, 5201, true);
  serve(**node, 5202, false);
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*node)->close();
  std::_Exit(0);  // the connection threads are detached
}
