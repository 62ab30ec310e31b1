// The live view's reader in `tunnels` on any answer from the socket. The table and the JSON
// accept the same answers; neither lets a control character through, and the JSON written
// anew reads back as the same view.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "cli/tunnels.h"

namespace {

// No control character but the line ends the output is built from and tabs: nothing below a
// space, no DEL, no C1 control (U+0080 to U+009F, C2 80 to C2 9F in UTF-8).
bool printable(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbrix;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  auto text = cli::tunnels_text(answer);
  auto json = cli::tunnels_json(answer);
  if (bool(text) != bool(json)) std::abort();
  if (!text) {
    if (text.error().message().empty() || json.error().message().empty()) std::abort();
    return 0;
  }
  if (!printable(*text) || !printable(*json)) std::abort();
  if (json->empty() || json->back() != '\n' || json->find('\n') != json->size() - 1) std::abort();
  // Written anew, the view says the same: the same table, the same JSON.
  auto again = cli::tunnels_text(*json);
  if (!again || *again != *text) std::abort();
  auto json_again = cli::tunnels_json(*json);
  if (!json_again || *json_again != *json) std::abort();
  return 0;
}
