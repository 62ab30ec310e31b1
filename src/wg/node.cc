/*
 * Builds a node from options and a factory's stack and device, then keeps the device's peers in
 * step with a wanted list. Configuration goes to the device as key=value lines, key and port
 * first, and it is brought up only once these are accepted. Later peer lists are compared with the
 * last accepted one under a lock, and only differences are sent. Statistics come back as the same
 * kind of text and are summed over the peers.
 */
#include "wg/node.h"

#include <algorithm>

#include <sodium.h>

#include <set>

#include "base/text.h"

namespace harbrix::wg {

namespace {

// One allowed IP for a peer: exactly its own address.
std::string host_prefix(const IpAddr& a) {
  IpAddr plain = a;
  plain.zone.clear();
  return plain.string() + (a.v6 ? "/128" : "/32");
}

}  // namespace

Result<std::shared_ptr<Node>> new_node_with(Options opts, const NodeFactory& factory) {
  if (!opts.address) return fail(Error("wg: no address for this node"));
  if (opts.private_key.is_zero()) return fail(Error("wg: no private key"));
  int64_t mtu = opts.mtu == 0 ? kDefaultMtu : opts.mtu;

  LogFn device_log;
  if (opts.logf)
    device_log = [logf = opts.logf](const std::string& m) { logf("wireguard: " + m); };
  auto parts = factory(*opts.address, mtu, device_log, opts.on_silence, opts.bind);
  if (!parts) return fail(errorf("wg: network stack: %w", parts.error()));

  // Built in one buffer that never grows, so that wiping it wipes the only text of the key.
  std::string config;
  // At most 12 + 64 + 13 + 20 + 1 = 110 characters are appended, a 20-character port number
  // included, so 128 avoids a reallocation that would leave key text behind in freed memory.
  config.reserve(128);
  config += "private_key=";
  opts.private_key.append_hex(config);
  config += "\nlisten_port=" + std::to_string(opts.listen_port) + "\n";
  Error set_err = parts->device->set(config);
  // Wiped before the result is looked at, so the failure return is covered too.
  sodium_memzero(config.data(), config.size());  // it holds the private key
  if (Error e = set_err) {
    parts->device->close();
    return fail(errorf("wg: configure: %w", e));
  }
  if (Error e = parts->device->up()) {
    parts->device->close();
    return fail(errorf("wg: bring up: %w", e));
  }
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<Node>(new Node(std::move(parts->device), std::move(parts->net), *opts.address));
}

Node::~Node() { close(); }

PeerStats parse_peer_stats(std::string_view text) {
  PeerStats st;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    int64_t* field = key == "last_handshake_time_sec" ? &st.last_handshake_unix
                     : key == "rx_bytes"              ? &st.rx_bytes
                     : key == "tx_bytes"              ? &st.tx_bytes
                                                      : nullptr;
    if (!field) continue;  // the private key among others: not kept
    int64_t v = 0;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      v = v * 10 + (c - '0');
    }
    // With several peers the newest handshake wins while bytes add up: handshakes 100 and 300 give
    // 300, rx_bytes 5 and 7 give 12.
    if (field == &st.last_handshake_unix) st.last_handshake_unix = std::max(st.last_handshake_unix, v);
    else
      *field += v;
  }
  return st;
}

void Node::close() {
  // Explicit calls and the destructor may both come here; the device is closed once.
  std::call_once(closed_, [&] { dev_->close(); });
}

Error Node::set_peers(const std::vector<Peer>& list) {
  MutexLock lk(mu_);
  std::map<Key, Peer> next;
  std::set<std::string> claimed;
  for (const Peer& p : list) {
    if (p.public_key.is_zero() || !p.address) return Error("wg: a peer needs a key and an address");
    std::string addr = p.address->string();
    if (!claimed.insert(addr).second) return Error(format("wg: two peers claim %s", addr));
    next[p.public_key] = p;
  }

  std::string text;
  // Changed peers are removed as well as vanished ones, then added afresh below, so an endpoint or
  // keepalive missing from the new entry does not linger. Removals come first, so an address can
  // move between peers.
  for (const auto& [key, old] : peers_) {
    auto it = next.find(key);
    if (it == next.end() || !(it->second == old))
      text += "public_key=" + key.hex() + "\nremove=true\n";
  }
  for (const auto& [key, p] : next) {
    auto it = peers_.find(key);
    if (it != peers_.end() && it->second == p) continue;
    text += "public_key=" + key.hex() + "\nreplace_allowed_ips=true\nallowed_ip=" + host_prefix(*p.address) + "\n";
    if (!p.endpoint.empty()) text += "endpoint=" + p.endpoint + "\n";
    if (p.keepalive_seconds > 0)
      text += "persistent_keepalive_interval=" + std::to_string(p.keepalive_seconds) + "\n";
  }
  if (!text.empty())
    if (Error e = dev_->set(text)) return errorf("wg: set peers: %w", e);
  // Reached only after the device took the text; on failure the next call still compares with the
  // old list.
  peers_ = std::move(next);
  return {};
}

}  // namespace harbrix::wg
