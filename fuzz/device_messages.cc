// WireGuard messages of every type (handshake initiation, response, cookie reply, transport
// data) fed to a device with its peer configured; see device_harness.h for the input format.
#include <cstddef>
#include <cstdint>

#include "device_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harbrix::fuzz::run_input(data, size);
  return 0;
}
