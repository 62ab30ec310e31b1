// The panel's answer readers on any body. HARBRIX_PANEL_RECORD picks the record:
// 1 pairing, 2 pairing result, 3 agent configuration, 4 the error body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "control/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbrix;
  std::string_view body(reinterpret_cast<const char*>(data), size);
#if HARBRIX_PANEL_RECORD == 1
  control::Pairing rec;
  Error e = json::decode(body, control::pairing_fields(&rec));
#elif HARBRIX_PANEL_RECORD == 2
  control::PairingResult rec;
  Error e = json::decode(body, control::pairing_result_fields(&rec));
#elif HARBRIX_PANEL_RECORD == 3
  control::AgentConfig rec;
  Error e = json::decode(body, control::agent_config_fields(&rec));
#else
  std::string code = control::error_code(body);
  Error e = control::panel_error(500, code);
  if (!control::is_auth(control::panel_error(401, code))) std::abort();
#endif
  if (e && e.message().empty()) std::abort();
  return 0;
}
