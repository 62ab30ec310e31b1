// IP addresses as text: an address alone (no prefix length, no port), IPv4 in dotted decimal
// without leading zeros, IPv6 with an optional zone ("fe80::1%eth0").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbrix {

struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4
  std::string zone;

  // Standard text form: dotted decimal, or compressed lower-case IPv6 with "%zone".
  std::string string() const;
  bool operator==(const IpAddr&) const = default;
};

// Fails with `"text" is not an IP address`.
Result<IpAddr> parse_ip(std::string_view text);

}  // namespace harbrix
