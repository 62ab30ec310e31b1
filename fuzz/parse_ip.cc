// parse_ip on any text: it either fails or gives an address whose text form reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ip = harbrix::parse_ip(text);
  if (!ip) {
    if (ip.error().message().empty()) std::abort();
    return 0;
  }
  auto again = harbrix::parse_ip(ip->string());
  if (!again || *again != *ip) std::abort();
  return 0;
}
