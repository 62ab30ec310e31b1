// The receiver index table.
#include "wg/device/index_table.h"

#include <mutex>

#include "wg/device/crypto.h"

namespace harbrix::wg {

uint32_t IndexTable::add(const IndexEntry& e) {
  WriterLock lock(mu_);
  // The test and the insertion share one writer lock, so two callers cannot get the same index.
  // Zero is redrawn because drop() treats it as no index.
  for (;;) {
    uint32_t i = random_u32();
    if (i == 0 || index_.count(i)) continue;
    index_.emplace(i, e);
    return i;
  }
}

void IndexTable::set(uint32_t i, const IndexEntry& e) {
  WriterLock lock(mu_);
  index_[i] = e;
}

void IndexTable::drop(uint32_t i) {
  if (!i) return;
  WriterLock lock(mu_);
  index_.erase(i);
}

bool IndexTable::find(uint32_t i, IndexEntry& out) {
  ReaderLock lock(mu_);
  auto it = index_.find(i);
  if (it == index_.end()) return false;
  // The copied shared pointers outlive a later drop().
  out = it->second;
  return true;
}

}  // namespace harbrix::wg
