// Peer and keypair state: dropping sessions and handshakes with their indexes, erasing a
// peer's keys, and whether a session may still send.
#include "wg/device/device_impl.h"

namespace harbrix::wg {

void Device::Impl::drop_keypair(std::shared_ptr<Keypair>& k) {
  if (!k) return;
  indexes.drop(k->local_index);
  // Its keys are zeroed when the last user lets go (another thread may be sealing with it).
  k.reset();
}
void Device::Impl::clear_handshake(PeerState& p) {
  if (p.hs_state != PeerState::Hs::none || p.hs.local_index) indexes.drop(p.hs.local_index);
  p.hs.clear();
  p.hs_state = PeerState::Hs::none;
}
void Device::Impl::erase_keys(PeerState& p) {
  clear_handshake(p);
  drop_keypair(p.current);
  drop_keypair(p.previous);
  drop_keypair(p.next);
  p.attempt_start = p.retry_at = kNever;
  p.staged.clear();
}

bool Device::Impl::usable_for_send(const std::shared_ptr<Keypair>& k, int64_t now) const {
  return k && now - k->created < kRejectAfterTime &&
         k->send_counter.load(std::memory_order_relaxed) < opt.reject_after_messages;
}


std::shared_ptr<PeerState> Device::Impl::peer_ptr(PeerState& p) {
  auto it = peers.find(p.pub.b);
  return it == peers.end() ? nullptr : it->second;
}

}  // namespace harbrix::wg
