#include "cli/pair.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/text.h"
#include "cli/dispatch.h"

extern char** environ;

namespace harbrix::cli {

const Error& err_denied() {
  static const Error e("odrzucono: komputer nie dostał dostępu");
  return e;
}

const Error& err_expired() {
  static const Error e("kod wygasł; uruchom logowanie jeszcze raz");
  return e;
}

namespace {
constexpr int64_t kMaxExpiresIn = 3600;
constexpr int64_t kMaxInterval = 60;
}  // namespace

Result<std::string> Pairer::pair(const Context& ctx, const std::string& name, const std::string& lang,
                                 bool no_browser) {
  auto start = client.pairing_start(ctx, name, lang);
  if (!start) return fail(errorf("nie udało się rozpocząć łączenia: %w", start.error()));
  control::Pairing& p = *start;
  // The panel's numbers are bounded before they are used: at most an hour to wait for the
  // user, a poll at least every minute.
  p.expires_in = std::min(p.expires_in, kMaxExpiresIn);
  if (p.interval > kMaxInterval) p.interval = kMaxInterval;

  std::ostream& o = *out;
  o << "\n";
  o << format("  Wpisz ten kod na stronie Harbrix:\n\n      %s\n\n", escape_controls(p.user_code));
  o << format("  Strona: %s\n", escape_controls(p.verification_url));
  o << format("  Kod jest ważny %d minut. Sprawdź, czy kod na stronie się zgadza, zanim potwierdzisz.\n\n",
              p.expires_in / 60);
  if (!no_browser) {
    // The panel's answer chooses the address: only a web page of the panel itself is handed
    // to the opener, never another scheme's handler or another site.
    if (!control::is_panel_page(p.verification_url, client.base()))
      o << "  (Ten adres nie prowadzi do strony panelu, więc nie otwieram go w przeglądarce.)\n";
    else if (Error e = open(p.verification_url))
      o << "  (Nie udało się otworzyć przeglądarki, otwórz stronę ręcznie.)\n";
  }
  o << "  Czekam na potwierdzenie…\n";
  o.flush();

  std::chrono::seconds wait(p.interval);
  if (p.interval < 1) wait = std::chrono::seconds(3);
  const WallClock::time_point deadline = now() + std::chrono::seconds(p.expires_in);

  while (now() < deadline) {
    // The last wait ends at the deadline: the code is still polled once while it is valid,
    // never a whole (clamped) interval after it has expired.
    sleep(std::min<WallClock::duration>(wait, deadline - now()));
    if (ctx.done()) return fail(ctx.err());
    auto r = client.pairing_poll(ctx, p.device_code);
    if (!r) {
      const control::PanelError* pe = r.error().as<control::PanelError>();
      if (pe && pe->code == "token_invalid") break;
      continue;
    }
    if (r->status == "denied") return fail(err_denied());
    if (r->status == "approved") {
      if (!r->api_key.empty()) return r->api_key;
      return fail(Error("panel potwierdził, ale nie przysłał klucza"));
    }
  }
  return fail(err_expired());
}

Pairer new_pairer(const std::string& panel) {
  return Pairer{
      control::make_client(panel, ""),
      &std::cout,
      open_browser,
      [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      [] { return WallClock::now(); },
  };
}

Error open_browser(const std::string& url) {
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return Error("exec: \"xdg-open\": cannot prepare");
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string prog = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};

  // The opener is started from a short-lived intermediate child, so that it belongs to init
  // once started and never lingers here as a zombie; the child's exit status carries the
  // result of the start.
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    posix_spawn_file_actions_destroy(&fa);
    return Error(std::string("exec: \"xdg-open\": ") + std::strerror(err));
  }
  if (child == 0) {
    pid_t pid;
    ChildSignals sigs;
    int rc = posix_spawnp(&pid, "xdg-open", &fa, sigs.get(), argv, environ);
    _exit(rc == 0 ? 0 : (rc & 0x7f) | 0x80);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return Error(std::string("exec: \"xdg-open\": ") + std::strerror(errno));
  }
  if (!WIFEXITED(status)) return Error("exec: \"xdg-open\": could not be started");
  int code = WEXITSTATUS(status);
  if (code == 0) return {};
  int err = code & 0x7f;
  if (err == ENOENT) return Error("exec: \"xdg-open\": executable file not found in $PATH");
  return Error(std::string("exec: \"xdg-open\": ") + std::strerror(err));
}

std::string host_name() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string s(buf);
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace harbrix::cli
