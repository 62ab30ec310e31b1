#include "cli/dispatch.h"

#include <sys/prctl.h>

#include <csignal>
#include <cstring>
#include <string_view>

#include "base/heap.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/settings.h"
#include "cli/tunnels.h"
#include "wg/key.h"

namespace harbrix::cli {

const char* const kVersion = "0.1.0";

// Built on the first call and kept until the program ends, so the reference stays valid for
// callers.
const Error& err_no_service() {
  static const Error e(
      "usługa systemowa jest dostępna tylko w Windowsie; na Linuksie uruchom agenta przez systemd "
      "(przykład w docs/tunnels.md)");
  return e;
}

namespace {
// Borrowed from main, not copied: masking has to change the process's own memory. Until
// keep_arguments runs the count is 0 and hide_argument does nothing.
int kept_argc = 0;
char** kept_argv = nullptr;
}  // namespace

int program_main(int argc, char** argv) {
  limit_heap_arenas();  // before the first thread
  // The process holds the API key and the private key: no core dump of it, and no other
  // process of the same user may attach to it.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A reader that goes away (`run 2>&1 | head`, a dropped journal stream, `status | head -1`)
  // must not end the process: every socket write is checked anyway, and a log line or report
  // that cannot be written is dropped while the work goes on.
  std::signal(SIGPIPE, SIG_IGN);
  keep_arguments(argc, argv);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return dispatch(args);
}

ChildSignals::ChildSignals() {
  if (posix_spawnattr_init(&attr_) != 0) return;
  sigset_t pipe_default;
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  ok_ = posix_spawnattr_setsigdefault(&attr_, &pipe_default) == 0 &&
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF) == 0;
  if (!ok_) posix_spawnattr_destroy(&attr_);
}

ChildSignals::~ChildSignals() {
  if (ok_) posix_spawnattr_destroy(&attr_);
}

void keep_arguments(int argc, char** argv) {
  kept_argc = argc;
  kept_argv = argv;
}

void hide_argument(const std::string& secret) {
  if (secret.empty()) return;
  for (int i = 1; i < kept_argc; ++i) {
    std::string_view arg = kept_argv[i];
    // With the secret "abc", "-key=abc" matches at offset 5 and becomes "-key=***", its length
    // unchanged. "-key=abcd" does not match.
    size_t at = arg == secret ? 0 : arg.ends_with("=" + secret) ? arg.size() - secret.size() : std::string_view::npos;
    if (at != std::string_view::npos) std::memset(kept_argv[i] + at, '*', secret.size());
  }
}

int fail(const std::string& text) {
  // Error texts can carry data from outside, so control characters are escaped before they reach
  // the terminal. Line feeds stay for messages of several lines.
  std::string line = "harbrix-agent: " + escape_controls(text, true) + "\n";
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
  // Must come before args[0] is read.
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
