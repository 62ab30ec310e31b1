// parse_key on any text: a key it accepts prints back as text that parses to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wg/key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = harbrix::wg::parse_key(text);
  if (!key) return 0;
  auto again = harbrix::wg::parse_key(key->string());
  if (!again || *again != *key || key->string().size() != 44 || key->hex().size() != 64) std::abort();
  return 0;
}
