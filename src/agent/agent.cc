#include "agent/agent.h"

#include <algorithm>

#include "base/text.h"
#include "relay/os_net.h"

namespace harbrix::agent {

void Totals::add(const std::string& id, const Counts& c) {
  MutexLock lk(mu_);
  Counts& t = by_id_[id];
  t.tcp_total += c.tcp_total;
  t.tcp_in += c.tcp_in;
  t.tcp_out += c.tcp_out;
  t.tcp_refused += c.tcp_refused;
  t.udp_total += c.udp_total;
  t.udp_in += c.udp_in;
  t.udp_out += c.udp_out;
  t.udp_refused += c.udp_refused;
  t.failed_connections += c.failed_connections;
  t.failed_datagrams += c.failed_datagrams;
}

Totals::Counts Totals::of(const std::string& id) const {
  MutexLock lk(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? Counts{} : it->second;
}

void Totals::keep_only(const std::vector<std::string>& ids) {
  MutexLock lk(mu_);
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    if (std::find(ids.begin(), ids.end(), it->first) == ids.end())
      it = by_id_.erase(it);
    else
      ++it;
  }
}

Result<std::unique_ptr<Agent>> Agent::create(Options opts) {
  wg::Options n;
  n.private_key = opts.private_key;
  n.address = opts.address;
  n.listen_port = 0;
  n.mtu = opts.mtu;
  n.logf = opts.logf;
  n.bind = opts.bind;
  if (opts.logf)
    n.on_silence = [log = opts.logf](const wg::PeerSilence& s) {
      // The edge is the node's only peer. Whole seconds: the device looks ten times a second.
      auto secs = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d); };
      if (!s.silent) logf(log, "the edge answers again");
      else if (s.since_handshake)
        logf(log, "the edge has not answered for %v (last handshake %v ago)", secs(s.quiet), secs(*s.since_handshake));
      else
        logf(log, "the edge has not answered for %v (no handshake yet)", secs(s.quiet));
    };
  auto node = opts.node_factory ? wg::new_node_with(n, opts.node_factory) : wg::new_node(n);
  if (!node) return fail(node.error());
  wg::Peer edge{opts.edge_key, opts.edge_address, opts.edge_endpoint, 25};
  if (Error e = (*node)->set_peers({edge})) {
    (*node)->close();
    return fail(e);
  }
  return std::unique_ptr<Agent>(new Agent(std::move(opts), std::move(*node)));
}

Agent::~Agent() { close(); }

Error Agent::apply(const std::vector<Service>& list) {
  MutexLock lk(mu_);
  if (closed_) return Error("agent: closed");

  std::vector<Error> errs;
  std::map<std::string, Service> wanted;
  for (const Service& s : list) {
    if (Error e = validate(s)) {
      errs.push_back(errorf("service %s: %w", escape_controls(s.id), e));
      continue;
    }
    wanted[s.id] = s;
  }

  // A service whose start failed is stopped and started again.
  relay::reconcile(
      services_, std::vector<std::pair<std::string, Service>>(wanted.begin(), wanted.end()),
      [](const Running& s) { return !s.err; }, [this](Running& s) { stop(s); },
      [&](const std::string& id, const Service& spec) {
        auto s = start(spec);
        if (s->err) errs.push_back(errorf("service %s: %w", escape_controls(id), s->err));
        return s;
      });
  std::vector<std::string> ids;
  for (const auto& [id, spec] : wanted) ids.push_back(id);
  opts_.totals->keep_only(ids);
  return join(std::move(errs));
}

std::unique_ptr<Agent::Running> Agent::start(const Service& spec) {
  auto s = std::make_unique<Running>();
  s->spec = spec;
  relay::Protocols which = relay::protocols(spec.protocol);
  std::string host = spec.local_host();
  auto port = static_cast<uint16_t>(spec.local_port);
  auto tunnel_port = static_cast<uint16_t>(spec.tunnel_port);

  // Lines of a service that is being stopped are dropped: its relays' last words about their
  // listener closing are not news.
  LogFn log;
  if (opts_.logf)
    log = [logf = opts_.logf, stopping = &s->stopping](const std::string& m) {
      if (!stopping->load()) logf(m);
    };
  // The failed-dial lines go to the agent's log function itself: what they still count when
  // the service stops is written then.
  s->dials = std::make_unique<DialReport>(spec.id, spec.local_address(), opts_.logf, opts_.now);
  DialReport* dials = s->dials.get();
  s->datagrams = std::make_unique<DialReport>(spec.id, spec.local_address(), opts_.logf, opts_.now, "datagram");
  DialReport* datagrams = s->datagrams.get();

  if (which.tcp) {
    auto l = node_->net().listen_tcp(opts_.address, tunnel_port);
    if (!l) {
      s->err = l.error();
      stop(*s);
      return s;
    }
    s->tcp_listener = std::move(*l);
    StreamListener* listener = s->tcp_listener.get();
    s->forward.on_stop([listener] { (void)listener->close(); });
    StreamOpener open = [host, port, dials](const Addr&) {
      auto c = osnet::open_tcp(host, port);
      if (!c) dials->failed(c.error());
      return c;
    };
    relay::TcpOptions to;
    // A local side still opening when the relay shuts down is not counted: the relay closes
    // it without telling.
    to.dial_failed = [dials](const Error& why) { dials->failed(why); };
    if (Error e = s->forward.run([listener, open, to, counters = &s->tcp, log] { relay::serve_tcp(*listener, open, *counters, log, to); })) {
      s->err = e;
      stop(*s);
      return s;
    }
  }
  if (which.udp) {
    auto u = node_->net().listen_udp(opts_.address, tunnel_port);
    if (!u) {
      s->err = u.error();
      stop(*s);
      return s;
    }
    s->udp_socket = std::move(*u);
    PacketConn* socket = s->udp_socket.get();
    s->forward.on_stop([socket] { (void)socket->close(); });
    DatagramDialer dial = [host, port](const Addr&) { return osnet::dial_udp(host, port); };
    relay::UdpOptions uo;
    uo.idle = opts_.udp_idle;
    uo.max_sessions = opts_.udp_max_sessions;
    // Sockets that could not be opened and datagrams the kernel refused for want of a listener.
    uo.local_failed = [datagrams](const Error& why) { datagrams->failed(why); };
    // A full table makes room for a new client by closing its least recently used session:
    // a flood of source ports cannot shut the service, but the log tells of it.
    const int limit = relay::with_defaults(uo).max_sessions;
    s->evictions = std::make_unique<CountReport>(
        [id = escape_controls(spec.id), target = spec.local_address(), limit](int64_t n) {
          return id + ": " + target + " evicted " + std::to_string(n) + " udp session" +
                 (n == 1 ? "" : "s") + ": the service holds " + std::to_string(limit) +
                 ", its limit";
        },
        opts_.logf, opts_.now);
    uo.evicted = [evictions = s->evictions.get()] { evictions->add(); };
    if (Error e = s->forward.run([socket, dial, counters = &s->udp, uo, log] { relay::serve_udp(*socket, dial, *counters, uo, log); })) {
      s->err = e;
      stop(*s);
      return s;
    }
  }
  return s;
}

void Agent::stop(Running& s) {
  s.stopping = true;
  s.forward.stop();
  // The relays have ended: the counts are final.
  if (s.counted) return;
  s.counted = true;
  if (s.dials) s.dials->finish();
  if (s.datagrams) s.datagrams->finish();
  if (s.evictions) s.evictions->finish();
  Totals::Counts c;
  c.tcp_total = s.tcp.total.load();
  c.tcp_in = s.tcp.in.load();
  c.tcp_out = s.tcp.out.load();
  c.tcp_refused = s.tcp.refused.load();
  c.udp_total = s.udp.total.load();
  c.udp_in = s.udp.in.load();
  c.udp_out = s.udp.out.load();
  c.udp_refused = s.udp.refused.load();
  c.failed_connections = s.dials ? s.dials->total() : 0;
  c.failed_datagrams = s.datagrams ? s.datagrams->total() : 0;
  opts_.totals->add(s.spec.id, c);
}

// Each counter is loaded on its own while the relays run, so the sums are not one exact instant.
// The lock only keeps the records from being removed meanwhile.
Agent::CounterTotals Agent::counters() {
  MutexLock lk(mu_);
  CounterTotals t;
  for (const auto& [id, s] : services_) {
    t.tcp_active += s->tcp.active.load();
    t.tcp_total += s->tcp.total.load();
    t.udp_active += s->udp.active.load();
    t.udp_total += s->udp.total.load();
    t.bytes_in += s->tcp.in.load() + s->udp.in.load();
    t.bytes_out += s->tcp.out.load() + s->udp.out.load();
    t.tcp_refused += s->tcp.refused.load();
    t.udp_refused += s->udp.refused.load();
  }
  return t;
}

std::optional<Agent::ServiceTraffic> Agent::traffic(const std::string& id) {
  auto read = [](const relay::Counters& c) {
    return Traffic{c.active.load(), c.total.load(), c.in.load(), c.out.load(), c.refused.load()};
  };
  MutexLock lk(mu_);
  auto it = services_.find(id);
  if (it == services_.end()) return std::nullopt;
  return ServiceTraffic{read(it->second->tcp), read(it->second->udp)};
}

std::vector<Service> Agent::serving() {
  MutexLock lk(mu_);
  std::vector<Service> out;
  for (const auto& [id, s] : services_)
    if (!s->err) out.push_back(s->spec);
  return out;
}

std::vector<Agent::ServiceView> Agent::view() {
  auto read = [](const relay::Counters& c) {
    return Traffic{c.active.load(), c.total.load(), c.in.load(), c.out.load(), c.refused.load()};
  };
  MutexLock lk(mu_);
  std::vector<ServiceView> out;
  for (const auto& [id, s] : services_) {
    ServiceView v;
    v.spec = s->spec;
    v.traffic = {read(s->tcp), read(s->udp)};
    v.failed_dials = s->dials ? s->dials->total() : 0;
    v.failed_datagrams = s->datagrams ? s->datagrams->total() : 0;
    // A service whose start failed has been stopped: its counts are in the totals already.
    if (s->counted) {
      v.traffic = {};
      v.failed_dials = v.failed_datagrams = 0;
    }
    Totals::Counts t = opts_.totals->of(id);
    v.traffic.tcp.total += t.tcp_total;
    v.traffic.tcp.in += t.tcp_in;
    v.traffic.tcp.out += t.tcp_out;
    v.traffic.tcp.refused += t.tcp_refused;
    v.traffic.udp.total += t.udp_total;
    v.traffic.udp.in += t.udp_in;
    v.traffic.udp.out += t.udp_out;
    v.traffic.udp.refused += t.udp_refused;
    v.failed_dials += t.failed_connections;
    v.failed_datagrams += t.failed_datagrams;
    if (s->err) v.error = s->err.message();
    out.push_back(std::move(v));
  }
  return out;
}

void Agent::flush_dial_reports() {
  MutexLock lk(mu_);
  for (const auto& [id, s] : services_) {
    if (s->err) continue;
    if (s->dials) s->dials->flush();
    if (s->datagrams) s->datagrams->flush();
    if (s->evictions) s->evictions->flush();
  }
}

void Agent::close() {
  MutexLock lk(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [id, s] : services_) stop(*s);
  services_.clear();
  // The relays reset the connections they cut; what the stack still sends for those that
  // ended before is cut as well, and those resets, too, leave while the device is up.
  node_->net().reset_connections();
  node_->close();
}

}  // namespace harbrix::agent
