// The reader of one request to the metrics address: it takes the bytes as they come and tells
// when the head is complete and whether it asks for /metrics. Only the request line matters;
// what follows the head (a body, a second request) is ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harbrix::agent {

class MetricsRequest {
 public:
  // The most of a head that is kept; a longer one is answered as it stands then (404).
  static constexpr size_t kMaxHead = 16384;

  // Takes the next bytes; true once the head is complete (or too long), and then for good.
  bool feed(std::string_view bytes);
  bool complete() const { return complete_; }
  // Whether the request line asks for /metrics (any method, any query).
  bool asks_for_metrics() const;
  // What was kept of the head (at most kMaxHead bytes).
  const std::string& head() const { return head_; }

 private:
  std::string head_;
  bool complete_ = false;
};

}  // namespace harbrix::agent
