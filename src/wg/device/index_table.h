// The receiver indexes: the 32-bit numbers a peer puts in its messages to name our side of a
// handshake or session. Its own lock, taken last (after the device's and a peer's).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "wg/device/peer.h"

namespace harbrix::wg {

struct IndexEntry {
  std::shared_ptr<PeerState> peer;
  std::shared_ptr<Keypair> keypair;  // null for a handshake in progress
};

class IndexTable {
 public:
  // A fresh random nonzero index naming `e`.
  uint32_t add(const IndexEntry& e);
  // Names `e` by the index `i` (already reserved by add).
  void set(uint32_t i, const IndexEntry& e);
  // Forgets `i` (0: nothing).
  void drop(uint32_t i);
  bool find(uint32_t i, IndexEntry& out);

 private:
  SharedMutex mu_;
  std::unordered_map<uint32_t, IndexEntry> index_ GUARDED_BY(mu_);
};

}  // namespace harbrix::wg
