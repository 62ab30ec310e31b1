#include "cli/dispatch.h"

#include "base/text.h"
#include "cli/commands.h"
#include "cli/settings.h"
#include "cli/tunnels.h"
#include "wg/key.h"

namespace harbrix::cli {

const char* const kVersion = "0.1.0";

const Error& err_no_service() {
  static const Error e(
      "usługa systemowa jest dostępna tylko w Windowsie; na Linuksie uruchom agenta przez systemd "
      "(przykład w docs/tunnels.md)");
  return e;
}

int fail(const std::string& text) {
  std::string line = "harbrix-agent: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

void wizard() {
  std::printf("Harbrix Agent %s\n\n", kVersion);
  std::printf("Użycie: harbrix-agent login | run | status | pubkey   (szczegóły: harbrix-agent -h)\n");
  std::fflush(stdout);
}

int pubkey() {
  // A path that cannot be determined reads as a missing file: not connected.
  std::string path = find_settings().value_or("");
  auto s = load_settings(path);
  if (!s) return fail(s.error().message());
  auto key = wg::parse_key(s->private_key);
  if (!key) return fail(format("the saved key: %v", key.error()));
  std::printf("%s\n", key->public_key().string().c_str());
  std::fflush(stdout);
  return 0;
}

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) {
    wizard();
    return 0;
  }
  const std::string& cmd = args[0];
  if (cmd == "login") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (Error e = login(rest)) return fail(e.message());
    return 0;
  }
  if (cmd == "run") {
    if (Error e = run_console()) return fail(e.message());
    return 0;
  }
  if (cmd == "status") return status();
  if (cmd == "doctor") return doctor();
  if (cmd == "tunnels") return tunnels(std::vector<std::string>(args.begin() + 1, args.end()));
  if (cmd == "pubkey") return pubkey();
  if (cmd == "service") return fail(err_no_service().message());
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    std::printf("harbrix-agent %s\n", kVersion);
    std::fflush(stdout);
    return 0;
  }
  std::fputs("usage: harbrix-agent [login | run | status | service | pubkey]   (see the top of main)\n", stderr);
  return 2;
}

}  // namespace harbrix::cli
