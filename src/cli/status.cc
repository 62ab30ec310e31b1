#include "cli/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <iostream>
#include <sstream>

#include "base/context.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/dispatch.h"
#include "cli/settings.h"
#include "control/control.h"
#include "wg/key.h"

namespace harbrix::cli {

using namespace std::chrono_literals;

namespace {

constexpr size_t kTailLines = 8;
// Read from the end of the log in blocks of this size, up to kTailReadMax bytes in all.
constexpr size_t kTailBlock = 64 << 10;
constexpr size_t kTailReadMax = 1 << 20;
constexpr const char* kSpace = " \t\n\v\f\r";

// The pieces of `t` between line feeds, joined as the report shows them.
// Control characters in them are escaped: the log may hold anything. A carriage return right
// before a line feed is a CRLF line end and stays as it is.
std::string indent_lines(std::string_view t) {
  std::string out;
  for (;;) {
    size_t nl = t.find('\n');
    std::string_view piece = t.substr(0, nl);
    bool crlf = nl != std::string_view::npos && piece.ends_with('\r');
    if (crlf) piece.remove_suffix(1);
    out += escape_controls(piece);
    if (nl == std::string_view::npos) return out;
    out += crlf ? "\r\n  " : "\n  ";
    t.remove_prefix(nl + 1);
  }
}

// What log_tail gives for a file whose last bytes are `w`, when `w` reaches back far enough to
// tell: the kept lines must lie inside it and something other than white space before them.
std::optional<std::string> tail_of_window(std::string_view w) {
  size_t end = w.find_last_not_of(kSpace);
  if (end == std::string_view::npos) return std::nullopt;
  size_t pos = end + 1;
  for (size_t found = 0; found < kTailLines; ++found) {
    size_t nl = pos == 0 ? std::string_view::npos : w.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) return std::nullopt;
    pos = nl;
  }
  if (w.find_first_not_of(kSpace) >= pos) return std::nullopt;
  return indent_lines(w.substr(pos + 1, end - pos));
}

}  // namespace

std::optional<std::string> read_log_tail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a directory, a device: nothing to show
    ::close(fd);
    return std::nullopt;
  }
  // Blocks are read backwards from the end, each put in front of what was read before.
  std::string window;
  off_t at = st.st_size;
  std::optional<std::string> out;
  for (;;) {
    size_t n = static_cast<size_t>(std::min<off_t>(at, static_cast<off_t>(kTailBlock)));
    std::string block(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, block.data() + got, n - got, at - static_cast<off_t>(n) + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (r == 0) break;  // the file shrank meanwhile
      got += static_cast<size_t>(r);
    }
    block.resize(got);
    at -= static_cast<off_t>(n);
    window.insert(0, block);
    if (at <= 0) {
      out = log_tail(window);
      break;
    }
    if ((out = tail_of_window(window))) break;
    if (window.size() >= kTailReadMax) {
      // Lines this long are shown from the first whole one in what was read.
      size_t nl = window.find('\n');
      out = log_tail(nl == std::string::npos ? window : window.substr(nl + 1));
      break;
    }
  }
  ::close(fd);
  return out;
}

std::string log_tail(const std::string& text) {
  auto b = text.find_first_not_of(kSpace);
  if (b == std::string::npos) return "";
  std::string_view t = std::string_view(text).substr(b, text.find_last_not_of(kSpace) - b + 1);
  size_t pos = t.size();
  for (size_t found = 0; found < kTailLines; ++found) {
    size_t nl = pos == 0 ? std::string_view::npos : t.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) return indent_lines(t);
    pos = nl;
  }
  return indent_lines(t.substr(pos + 1));
}

std::vector<std::string> journal_command() {
  return {"journalctl", "--unit=harbrix-agent.service", "--lines=8", "--output=cat", "--no-pager", "--quiet"};
}

std::optional<std::string> command_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return std::nullopt;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  ChildSignals sigs;
  int rc = posix_spawnp(&pid, args[0], &fa, sigs.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return std::nullopt;
  }
  std::string text;
  bool timed_out = false;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{p[0], POLLIN, 0};
    int n = poll(&fd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    ssize_t got = ::read(p[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(got));
  }
  ::close(p[0]);
  if (timed_out) kill(pid, SIGKILL);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return text;
}

int status_report(std::ostream& out, const std::string& log_path, const std::vector<std::string>& journal) {
  auto path = find_settings();
  if (!path) return fail(path.error().message());
  auto s = load_settings(*path);
  if (!s) return fail(s.error().message());
  if (readable_by_all(*path)) std::cerr << readable_by_all_warning(*path) << std::flush;

  out << format("harbrix-agent %s\n", kVersion);
  out << format("Ustawienia: %s\nPanel:      %s\nKomputer:   %s\n", escape_controls(*path),
                escape_controls(control::url_for_display(s->panel)), escape_controls(s->name));
  out.flush();

  if (auto key = wg::parse_key(s->private_key)) {
    std::string public_key = key->public_key().string();
    out << format("Klucz publiczny: %s\n", public_key);
    out.flush();
    auto [ctx, release] = with_timeout(Context::background(), 15s);
    auto cfg = control::make_client(s->panel, s->api_key).agent_config(ctx, public_key);
    release();
    if (cfg)
      out << format("Panel: odpowiada; ten komputer obsługuje %d tunel(i), edge %s\n", cfg->services.size(),
                    escape_controls(cfg->edge.endpoint));
    else
      out << format("Panel: nie odpowiada poprawnie: %s\n", escape_controls(cfg.error().message(), true));
    out.flush();
  }

  if (auto tail = read_log_tail(log_path)) {
    out << format("\nOstatnie wpisy dziennika usługi:\n  %s\n", *tail);
    out.flush();
  } else if (auto j = journal.empty() ? std::nullopt : command_output(journal, 5s);
             j && j->find_first_not_of(" \t\n\v\f\r") != std::string::npos) {
    // The agent under systemd logs to the journal; its lines are shown the same way.
    out << format("\nOstatnie wpisy dziennika usługi:\n  %s\n", log_tail(*j));
    out.flush();
  }
  return 0;
}

int status() { return status_report(std::cout, kServiceLog, journal_command()); }

}  // namespace harbrix::cli
