// The metrics request reader on any bytes, fed whole and in small pieces: both must agree, the
// head kept stays within its bound, and it ends at the first blank line or at that bound. The
// input is repeated up to 8 times (its first byte says how often), so that heads longer than
// the fuzzer's inputs reach the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/metrics_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using harbrix::agent::MetricsRequest;
  if (size == 0) return 0;
  std::string stream;
  for (int i = 0; i <= data[0] % 8; ++i) stream.append(reinterpret_cast<const char*>(data), size);
  std::string_view bytes(stream);
  MetricsRequest whole;
  whole.feed(bytes);
  MetricsRequest pieces;
  for (size_t off = 0, i = 0; off < bytes.size(); ++i) {
    const size_t n = static_cast<size_t>(data[i % size] % 7) + 1;
    const bool done = pieces.feed(bytes.substr(off, n));
    if (done != pieces.complete()) std::abort();
    off += n;
  }
  if (whole.complete() != pieces.complete() || whole.head() != pieces.head() ||
      whole.asks_for_metrics() != pieces.asks_for_metrics())
    std::abort();
  const std::string& head = whole.head();
  if (head.size() > MetricsRequest::kMaxHead || bytes.substr(0, head.size()) != head) std::abort();
  const size_t blank = head.find("\r\n\r\n");
  if (whole.complete()) {
    const bool ends_blank = blank != std::string::npos && blank + 4 == head.size();
    if (!ends_blank && head.size() != MetricsRequest::kMaxHead) std::abort();
  } else if (blank != std::string::npos || head.size() != bytes.size()) {
    std::abort();
  }
  if (whole.asks_for_metrics() && head.find(" /metrics") == std::string::npos) std::abort();
  return 0;
}
