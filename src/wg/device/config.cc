// The configuration text: set() applies key=value lines (interface keys, then a section per
// peer from its public_key line), get() writes the configuration and peer statistics.
#include <charconv>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "wg/device/device_impl.h"

namespace harbrix::wg {

namespace {

// Accepts a plain decimal number that fills the whole string. from_chars takes no sign for an
// unsigned type, stops at the first foreign character and reports overflow, so "-1", "80x" and a
// number past 64 bits all fail. `out` is written only on success.
bool parse_uint(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

Error invalid(int line_no, std::string_view what) {
  return errorf("line %d: invalid %s", line_no, what);
}

}  // namespace

// Takes the peer out of every structure that could still reach it. The caller must hold a
// reference that outlasts the erase or, as replace_peers does, pass the map's own entry and not
// use it afterwards.
void Device::Impl::remove_peer(const std::shared_ptr<PeerState>& p) {
  {
    MutexLock lock(p->mu);
    erase_keys(*p);
  }
  // `allowed` holds raw PeerState pointers, so its entries have to go before the map gives up what
  // may be the last owning reference.
  allowed.remove_value(p.get());
  peers.erase(p->pub.b);
}

// Changes the device's own key and brings every peer in line with it: old session keys are erased
// and the static shared secret is computed again. An all-zero key means no identity.
void Device::Impl::set_identity(const NoiseKey& key) {
  if (has_identity && key.equals(identity.priv)) return;  // unchanged: sessions stay
  if (key.is_zero()) {
    identity.clear();
    has_identity = false;
  } else {
    identity.set(key);
    has_identity = true;
  }
  for (auto it = peers.begin(); it != peers.end();) {
    PeerState& p = *it->second;
    // A peer with our own public key cannot be talked to.
    if (has_identity && p.pub.equals(identity.pub)) {
      // The copy keeps the peer alive while remove_peer works on it, and stepping the iterator
      // first keeps it valid, since erasing from a map invalidates only the erased element.
      auto keep = it->second;
      ++it;
      remove_peer(keep);
      continue;
    }
    MutexLock lock(p.mu);
    erase_keys(p);
    // An all-zero `ss` marks a peer without a usable shared secret, either because the device has
    // no key or because x25519 rejected the peer's public key.
    if (!has_identity || !x25519(p.ss, identity.priv, p.pub)) p.ss.clear();
    ++it;
  }
}

// Walks the text line by line and stops at the first error, leaving earlier lines applied. Peers
// whose keepalive was just switched on are collected in `kick`, because sending has to wait until
// set() has released the exclusive lock.
Error Device::Impl::apply(std::string_view text, std::vector<std::shared_ptr<PeerState>>& kick) {
  std::shared_ptr<PeerState> peer;  // current peer section; null while skipping
  bool in_peer = false;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; the text then becomes empty and the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line_no++;
    // Blank lines count towards the line number in error messages but do not end a peer section.
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return errorf("line %d: no \"=\" in configuration line", line_no);
    // The split is at the first "=", so a value may contain further ones.
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      NoiseKey pub;
      if (!parse_hex_key(value, pub)) return invalid(line_no, "public_key");
      // This stays true to the end of the text: after the first public_key line an interface key
      // such as listen_port is refused as unknown. `peer` can be null while it is true, and then
      // lines are still checked but change nothing.
      in_peer = true;
      peer = open_peer_section(pub);
      continue;
    }
    Error e = in_peer ? apply_peer_key(key, value, line_no, peer, kick)
                      : apply_interface_key(key, value, line_no);
    if (e) return e;
  }
  return {};
}

std::shared_ptr<PeerState> Device::Impl::open_peer_section(const NoiseKey& pub) {
  auto it = peers.find(pub.b);
  // A known peer is edited in place, so keys the section does not mention keep their values.
  if (it != peers.end()) return it->second;
  if (has_identity && pub.equals(identity.pub)) return nullptr;  // our own key: the section is ignored
  auto peer = std::make_shared<PeerState>();
  peer->pub = pub;
  peer->mac1_key = mac1_key_of(pub);
  peer->cookie_key = cookie_key_of(pub);
  if (has_identity && !x25519(peer->ss, identity.priv, pub)) peer->ss.clear();
  {
    MutexLock pl(peer->mu);
    peer->heard_at = clock->now_ns();  // its silence counts from here until it is heard
  }
  peers.emplace(pub.b, peer);
  created_now.push_back(peer.get());
  return peer;
}

Error Device::Impl::apply_interface_key(std::string_view key, std::string_view value, int line_no) {
  if (key == "private_key") {
    NoiseKey k;
    if (!parse_hex_key(value, k)) return invalid(line_no, "private_key");
    set_identity(k);
  } else if (key == "listen_port") {
    uint64_t v;
    if (!parse_uint(value, 65535, v))
      return errorf("line %d: listen_port %q outside 0..65535", line_no, value);
    configured_port = uint16_t(v);
    // The transport is reopened once the lock is let go (its receive threads take it).
    if (is_up) rebind = true;
  } else if (key == "fwmark") {
    uint64_t v;
    if (!parse_uint(value, 0xffffffff, v)) return invalid(line_no, "fwmark");
    fwmark = uint32_t(v);
    // While the transport is closed, UdpBind only remembers the mark and applies it when it opens.
    if (Error e = bind->set_mark(fwmark)) return Error::wrap(format("line %d", line_no), e);
  } else if (key == "replace_peers") {
    if (value != "true") return invalid(line_no, "replace_peers");
    while (!peers.empty()) remove_peer(peers.begin()->second);
  } else {
    return errorf("line %d: unknown key %q", line_no, key);
  }
  return {};
}

Error Device::Impl::apply_peer_key(std::string_view key, std::string_view value, int line_no,
                                   std::shared_ptr<PeerState>& peer,
                                   std::vector<std::shared_ptr<PeerState>>& kick) {
  if (key == "remove") {
    if (value != "true") return invalid(line_no, "remove");
    // Clearing `peer` afterwards makes the rest of the section a checked no-op. The reference is
    // the one held by apply(), so the object outlives its removal.
    if (peer) remove_peer(peer);
    peer = nullptr;
  } else if (key == "update_only") {
    if (value != "true") return invalid(line_no, "update_only");
    // A peer made by this very section did not exist: it is dropped with its section.
    if (peer && just_created(peer)) {
      remove_peer(peer);
      peer = nullptr;
    }
  } else if (key == "preshared_key") {
    NoiseKey k;
    if (!parse_hex_key(value, k)) return invalid(line_no, "preshared_key");
    if (peer) {
      MutexLock lock(peer->mu);
      peer->psk = k;
    }
  } else if (key == "endpoint") {
    auto ep = Endpoint::parse(value);
    if (!ep) return errorf("line %d: endpoint %q is not a literal IP address and port", line_no, value);
    if (peer) {
      MutexLock lock(peer->mu);
      peer->endpoint = *ep;
    }
  } else if (key == "persistent_keepalive_interval") {
    uint64_t v;
    if (!parse_uint(value, 65535, v))
      return errorf("line %d: persistent_keepalive_interval %q outside 0..65535", line_no, value);
    if (peer) {
      MutexLock lock(peer->mu);
      // Only a change from off to on asks for an immediate keepalive: 0 to 25 queues the peer, 25
      // to 30 does not.
      bool was = peer->keepalive_interval;
      peer->keepalive_interval = uint16_t(v);
      if (v > 0 && !was) kick.push_back(peer);
    }
  } else if (key == "replace_allowed_ips") {
    if (value != "true") return invalid(line_no, "replace_allowed_ips");
    // Only prefixes assigned so far are dropped; allowed_ip lines after this one build the new
    // list.
    if (peer) allowed.remove_value(peer.get());
  } else if (key == "allowed_ip") {
    auto pf = Prefix::parse(value);
    if (!pf) return errorf("line %d: allowed_ip %q is not an address prefix", line_no, value);
    if (peer) allowed.insert(*pf, peer.get());
  } else if (key == "protocol_version") {
    if (value != "1") return errorf("line %d: protocol_version %q not supported", line_no, value);
  } else {
    return errorf("line %d: unknown key %q", line_no, key);
  }
  return {};
}

// Compares addresses only. The list covers a single set() call, so a peer made by an earlier call
// counts as existing.
bool Device::Impl::just_created(const std::shared_ptr<PeerState>& p) {
  for (PeerState* c : created_now)
    if (c == p.get()) return true;
  return false;
}

// Works in three stages: apply the text under the exclusive lock, reopen the transport with no
// device lock held, then send the queued keepalives under the shared lock. An error from the text
// does not skip the reopening, because a listen_port line before the bad one has already taken
// effect.
Error Device::set(std::string_view text) {
  // Held for the whole call, since `mu` is released between the stages and a second set() could
  // otherwise interleave with the reopening.
  MutexLock set_lock(impl_->set_mu);
  std::vector<std::shared_ptr<PeerState>> kick;
  Error err;
  bool rebind = false;
  uint16_t port = 0;
  {
    WriterLock lock(impl_->mu);
    if (impl_->closed) {
      err = Error("device closed");
    } else {
      impl_->created_now.clear();
      impl_->rebind = false;
      err = impl_->apply(text, kick);
      impl_->created_now.clear();
      if (!impl_->is_up) kick.clear();
      // Naming the port already in use does not disturb the transport. With port 0 configured the
      // actual port is nonzero, so a listen_port=0 line on a running device makes the OS choose
      // again.
      rebind = impl_->rebind && impl_->configured_port != impl_->actual_port;
      port = impl_->configured_port;
    }
  }
  if (rebind) {
    Impl* impl = impl_.get();
    // close() joins the receive threads, which may be waiting for `mu` inside on_datagrams;
    // holding it here would deadlock.
    impl_->bind->close();
    auto r = impl_->bind->open(port, [impl](std::span<Datagram> b) { impl->on_datagrams(b); });
    WriterLock lock(impl_->mu);
    if (!r) {
      impl_->is_up = false;
      // An error from the text takes precedence over one from reopening. Either way the device is
      // marked as down.
      if (!err) err = Error::wrap("listen_port", r.error());
    } else {
      impl_->actual_port = *r;
      if (impl_->fwmark) (void)impl_->bind->set_mark(impl_->fwmark);
    }
  }
  if (err) {
    if (impl_->opt.log_rejected_config) logf(impl_->opt.logger.errorf, "configuration: %v", err);
    return err;
  }
  // A keepalive interval set on a running device is honoured at once.
  ReaderLock lock(impl_->mu);
  // A later line of the same text may have removed a queued peer, so each one is looked up again
  // before sending.
  for (auto& p : kick)
    if (impl_->peers.count(p->pub.b)) impl_->send_keepalive(*p);
  return {};
}

// Takes the device lock shared and each peer's lock in turn, so each peer's section is consistent
// in itself while traffic goes on.
std::string Device::get() {
  ReaderLock lock(impl_->mu);
  std::string s;
  if (impl_->has_identity) s += "private_key=" + hex_of(impl_->identity.priv) + "\n";
  // While up this is the port really bound, which differs from the configured one when that is 0.
  s += format("listen_port=%d\n", int(impl_->is_up ? impl_->actual_port : impl_->configured_port));
  if (impl_->fwmark) s += format("fwmark=%d\n", uint64_t(impl_->fwmark));
  for (auto& [key, peer] : impl_->peers) {
    PeerState& p = *peer;
    MutexLock pl(p.mu);
    s += "public_key=" + hex_of(p.pub) + "\n";
    if (!p.psk.is_zero()) s += "preshared_key=" + hex_of(p.psk) + "\n";
    s += "protocol_version=1\n";
    if (!p.endpoint.empty()) s += "endpoint=" + p.endpoint.string() + "\n";
    // The stored time is in nanoseconds and is split over two lines: 5250000000 gives 5 seconds
    // and 250000000 nanoseconds.
    s += format("last_handshake_time_sec=%d\n", p.last_handshake_unix / kSecond);
    s += format("last_handshake_time_nsec=%d\n", p.last_handshake_unix % kSecond);
    s += format("tx_bytes=%d\n", p.tx_bytes.load());
    s += format("rx_bytes=%d\n", p.rx_bytes.load());
    s += format("persistent_keepalive_interval=%d\n", int(p.keepalive_interval));
    for (const auto& pf : impl_->allowed.prefixes_of(&p)) s += "allowed_ip=" + pf.string() + "\n";
  }
  return s;
}

}  // namespace harbrix::wg
