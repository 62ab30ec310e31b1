// The device's configuration text on a device that is not up: set applies lines until the
// first rejected one, and get must still describe whatever was applied.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "wg/device/device.h"
#include "wg/device/memory_bind.h"

namespace {

struct NullTun : harbrix::wg::Tun {
  void set_receiver(harbrix::wg::PacketBatchFn) override {}
  void deliver(harbrix::wg::PacketBatch) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbrix::wg;
  static auto net = MemoryNetwork::make();
  DeviceOptions opts;
  opts.clock = std::make_shared<ManualClock>();
  opts.timer_thread = false;
  Device dev(std::make_shared<NullTun>(), net->bind(), opts);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  harbrix::Error e = dev.set(text);
  if (e && e.message().empty()) std::abort();
  (void)dev.get();
  dev.close();
  return 0;
}
