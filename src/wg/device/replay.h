// Sliding window over received counters: accepts each counter once, and none that has fallen
// more than kWindow behind the highest seen.
#pragma once

#include <cstdint>
#include <cstring>

namespace harbrix::wg {

class ReplayWindow {
 public:
  static constexpr uint64_t kWords = 64;
  static constexpr uint64_t kWindow = kWords * 64 - 64;  // 4032 messages

  // Whether `counter` would be accepted (nothing recorded).
  bool check(uint64_t counter) const {
    if (counter > top_ || !any_) return true;
    if (top_ - counter >= kWindow) return false;
    return !(bits_[(counter >> 6) % kWords] & (uint64_t(1) << (counter & 63)));
  }

  // Records `counter`; false when it is a replay or too old.
  bool check_and_set(uint64_t counter) {
    if (!check(counter)) return false;
    if (counter > top_ || !any_) {
      uint64_t from = any_ ? (top_ >> 6) : (counter >> 6) - 1;
      uint64_t to = counter >> 6;
      uint64_t n = to - from;
      if (!any_ || n > kWords) n = kWords;
      for (uint64_t i = 1; i <= n; i++) bits_[(from + i) % kWords] = 0;
      if (!any_) std::memset(bits_, 0, sizeof bits_);
      top_ = counter;
      any_ = true;
    }
    bits_[(counter >> 6) % kWords] |= uint64_t(1) << (counter & 63);
    return true;
  }

  void reset() {
    std::memset(bits_, 0, sizeof bits_);
    top_ = 0;
    any_ = false;
  }

 private:
  uint64_t bits_[kWords] = {};
  uint64_t top_ = 0;
  bool any_ = false;
};

}  // namespace harbrix::wg
