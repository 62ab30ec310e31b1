// An in-memory transport for tests: binds on one MemoryNetwork exchange datagrams by endpoint
// (127.0.0.1:port), delivered on each bind's own thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "base/thread_annotations.h"
#include "wg/device/interfaces.h"

namespace harbrix::wg {

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  static std::shared_ptr<MemoryNetwork> make() { return std::shared_ptr<MemoryNetwork>(new MemoryNetwork); }
  std::unique_ptr<Bind> bind();
  // Delivers a datagram to whichever bind is at `to` (tests inject raw bytes with it).
  void send(Bytes datagram, const Endpoint& from, const Endpoint& to);
  // True once nothing is queued or being delivered (waits at most `ms`).
  bool wait_idle(int ms = 1000);

  struct Port;

 private:
  MemoryNetwork() = default;
  friend class MemoryBind;
  Mutex mu_;
  std::map<uint16_t, std::shared_ptr<Port>> ports_ GUARDED_BY(mu_);
  uint16_t next_port_ GUARDED_BY(mu_) = 40000;
};

}  // namespace harbrix::wg
