#include "cli/status.h"

#include <fcntl.h>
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

int status_report(std::ostream& out, const std::string& log_path) {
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
  }
  return 0;
}

int status() { return status_report(std::cout, kServiceLog); }

}  // namespace harbrix::cli
