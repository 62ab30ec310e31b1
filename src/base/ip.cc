/*
 * Turns address text into IpAddr bytes and back. parse_ip takes text with a colon as IPv6, splits
 * off the zone and leaves the rest to inet_pton; other text goes through parse_v4.
 */
#include "base/ip.h"

#include <arpa/inet.h>

#include "base/text.h"

namespace harbrix {

namespace {

bool parse_v4(std::string_view s, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
    size_t len = i - start;
    // The loop above takes at most three digits, so v stays below 1000. An empty part, 256 and 01
    // fail here; 1234 fails at the test for the dot.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

}  // namespace

Result<IpAddr> parse_ip(std::string_view text) {
  IpAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (parse_v4(text, a.bytes.data())) return a;
  } else {
    std::string_view addr = text;
    auto pct = text.find('%');
    if (pct != std::string_view::npos) {
      a.zone = std::string(text.substr(pct + 1));
      addr = text.substr(0, pct);
    }
    std::string s(addr);
    // A percent sign with nothing after it is refused: fe80::1% fails where fe80::1%eth0 passes.
    if ((pct == std::string_view::npos || !a.zone.empty()) && inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
      a.v6 = true;
      return a;
    }
  }
  return fail(errorf("%q is not an IP address", text));
}

std::string IpAddr::string() const {
  char buf[INET6_ADDRSTRLEN];
  if (!v6) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone.empty()) s += "%" + zone;
  return s;
}

}  // namespace harbrix
