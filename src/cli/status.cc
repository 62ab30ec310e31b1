#include "cli/status.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

bool read_whole(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a directory, an I/O error: nothing to show
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string log_tail(const std::string& text) {
  const char* ws = " \t\n\v\f\r";
  auto b = text.find_first_not_of(ws);
  std::string t = b == std::string::npos ? "" : text.substr(b, text.find_last_not_of(ws) - b + 1);
  std::vector<std::string> lines;
  size_t i = 0;
  for (;;) {
    size_t j = t.find('\n', i);
    lines.push_back(t.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  size_t from = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (size_t k = from; k < lines.size(); ++k) {
    if (k > from) out += "\n  ";
    out += lines[k];
  }
  return out;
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
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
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

  out << format("harbrix-agent %s\n", kVersion);
  out << format("Ustawienia: %s\nPanel:      %s\nKomputer:   %s\n", *path, control::url_for_display(s->panel), s->name);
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
                    cfg->edge.endpoint);
    else
      out << format("Panel: nie odpowiada poprawnie: %v\n", cfg.error());
    out.flush();
  }

  std::string log;
  if (read_whole(log_path, log)) {
    out << format("\nOstatnie wpisy dziennika usługi:\n  %s\n", log_tail(log));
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
