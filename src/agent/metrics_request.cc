#include "agent/metrics_request.h"

namespace harbrix::agent {

bool MetricsRequest::feed(std::string_view bytes) {
  if (complete_) return true;
  // The end of the head may straddle two pieces: look from three bytes before the new ones.
  const size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
  head_.append(bytes.substr(0, kMaxHead - head_.size()));
  const size_t end = head_.find("\r\n\r\n", from);
  if (end != std::string::npos) {
    head_.resize(end + 4);
    complete_ = true;
  } else if (head_.size() >= kMaxHead) {
    complete_ = true;
  }
  return complete_;
}

bool MetricsRequest::asks_for_metrics() const {
  std::string_view line = std::string_view(head_).substr(0, head_.find("\r\n"));
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  target = target.substr(0, target.find('?'));
  return target == "/metrics";
}

}  // namespace harbrix::agent
