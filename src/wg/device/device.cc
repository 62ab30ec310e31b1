// The device: owns its parts (device_impl.h), builds them, brings the transport up, closes.
// The configuration text is in config.cc.
#include "wg/device/device.h"

#include <mutex>
#include <thread>
#include <vector>

#include "wg/device/device_impl.h"

namespace harbrix::wg {

Device::Device(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind, DeviceOptions options)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(options))) {
  // The callback keeps a raw pointer, which stays valid because close() removes the receiver
  // before impl_ is destroyed.
  Impl* impl = impl_.get();
  impl_->tun->set_receiver([impl](PacketBatch b) { impl->on_outgoing(b); });
}

Device::~Device() { close(); }
Error Device::up() {
  MutexLock set_lock(impl_->set_mu);
  // Peers with a persistent keepalive are collected under the writer lock and served after it,
  // since send_keepalive() takes p.mu itself. set_mu stays held, so close() cannot run in between.
  std::vector<std::shared_ptr<PeerState>> kick;
  {
    WriterLock lock(impl_->mu);
    if (impl_->closed) return Error("device closed");
    if (impl_->is_up) return {};
    Impl* impl = impl_.get();
    auto r = impl_->bind->open(impl_->configured_port,
                               [impl](std::span<Datagram> b) { impl->on_datagrams(b); });
    if (!r) return r.error();
    impl_->actual_port = *r;
    if (impl_->fwmark) (void)impl_->bind->set_mark(impl_->fwmark);
    impl_->is_up = true;
    for (auto& [k, p] : impl_->peers) {
      MutexLock pl(p->mu);
      if (p->keepalive_interval) kick.push_back(p);
    }
    // up() can run again while the timer thread exists, and assigning to a joinable std::thread
    // would terminate the process.
    if (impl_->opt.timer_thread && !impl_->timer.joinable())
      impl_->timer = std::thread([impl] { impl->timer_loop(); });
  }
  ReaderLock lock(impl_->mu);
  for (auto& p : kick) impl_->send_keepalive(*p);
  return {};
}

void Device::close() {
  MutexLock set_lock(impl_->set_mu);
  {
    WriterLock lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->is_up = false;
  }
  // Outside the lock: the transport's and the TUN's callbacks take it.
  impl_->tun->set_receiver({});
  impl_->bind->close();
  {
    // Set under timer_mu so that a waiter testing the flag under that mutex cannot miss the
    // wake-up.
    MutexLock lock(impl_->timer_mu);
    impl_->timer_stop = true;
  }
  impl_->timer_cv.notify_all();
  // Joined without holding mu, which timers() takes, and before the peers are cleared.
  if (impl_->timer.joinable()) impl_->timer.join();
  impl_->tun->close();
  WriterLock lock(impl_->mu);
  // Index entries also hold shared pointers to peers, so clearing the map need not destroy them;
  // their keys are erased explicitly.
  for (auto& [k, p] : impl_->peers) {
    MutexLock pl(p->mu);
    impl_->erase_keys(*p);
  }
  impl_->peers.clear();
  impl_->allowed.clear();
  impl_->identity.clear();
  impl_->has_identity = false;
  impl_->cookies.clear();
}

uint16_t Device::listen_port() const {
  ReaderLock lock(impl_->mu);
  return impl_->is_up ? impl_->actual_port : impl_->configured_port;
}

void Device::process_timers() { impl_->timers(); }

bool Device::has_session_keys(std::string_view public_key_hex) {
  NoiseKey pub;
  if (!parse_hex_key(public_key_hex, pub)) return false;
  ReaderLock lock(impl_->mu);
  auto it = impl_->peers.find(pub.b);
  if (it == impl_->peers.end()) return false;
  PeerState& p = *it->second;
  MutexLock pl(p.mu);
  return p.current || p.previous || p.next || p.hs_state != PeerState::Hs::none;
}

}  // namespace harbrix::wg
