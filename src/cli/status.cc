#include "cli/status.h"

#include <fcntl.h>
#include <sys/stat.h>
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
// Control characters in them are escaped: the log may hold anything.
std::string indent_lines(std::string_view t) {
  std::string out;
  for (char c : escape_controls(t, true)) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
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

int status_report(std::ostream& out, const std::string& log_path) {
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
  }
  return 0;
}

int status() { return status_report(std::cout, kServiceLog); }

}  // namespace harbrix::cli
