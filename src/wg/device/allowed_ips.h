// Allowed IPs: prefixes (IPv4 and IPv6) mapped to peers, with longest-prefix lookup. Kept as
// per-family lists sorted by prefix length, longest first, so the first match is the longest.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbrix::wg {

struct Prefix {
  int family = 4;  // 4 or 6
  std::array<uint8_t, 16> addr{};
  int bits = 0;

  // "10.0.0.1/32", "fd00::/64" (host bits are cleared); nullopt when malformed.
  static std::optional<Prefix> parse(std::string_view text);
  std::string string() const;
  bool contains(const uint8_t* a) const {
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(addr.data(), a, full) != 0) return false;
    if (rest == 0) return true;
    uint8_t mask = uint8_t(0xff << (8 - rest));
    return (addr[full] & mask) == (a[full] & mask);
  }
  bool operator==(const Prefix&) const = default;
};

template <class V>
class AllowedIps {
 public:
  // Adds or moves `p` to `v` (a prefix belongs to one peer).
  void insert(const Prefix& p, V v) {
    auto& list = p.family == 4 ? v4_ : v6_;
    for (auto& e : list)
      if (e.prefix == p) {
        e.value = v;
        return;
      }
    list.push_back({p, v});
    std::stable_sort(list.begin(), list.end(),
                     [](const Entry& a, const Entry& b) { return a.prefix.bits > b.prefix.bits; });
  }
  void remove_value(const V& v) {
    std::erase_if(v4_, [&](const Entry& e) { return e.value == v; });
    std::erase_if(v6_, [&](const Entry& e) { return e.value == v; });
  }
  // Longest match for a 4- or 16-byte address.
  const V* lookup(int family, const uint8_t* a) const {
    const auto& list = family == 4 ? v4_ : v6_;
    for (const auto& e : list)
      if (e.prefix.contains(a)) return &e.value;
    return nullptr;
  }
  std::vector<Prefix> prefixes_of(const V& v) const {
    std::vector<Prefix> out;
    for (const auto* list : {&v4_, &v6_})
      for (const auto& e : *list)
        if (e.value == v) out.push_back(e.prefix);
    return out;
  }
  void clear() {
    v4_.clear();
    v6_.clear();
  }

 private:
  struct Entry {
    Prefix prefix;
    V value;
  };
  std::vector<Entry> v4_, v6_;
};

}  // namespace harbrix::wg
