#include "agent/agent.h"

#include "base/text.h"
#include "relay/os_net.h"

namespace harbrix::agent {

Result<std::unique_ptr<Agent>> Agent::create(Options opts) {
  wg::Options n;
  n.private_key = opts.private_key;
  n.address = opts.address;
  n.listen_port = 0;
  n.mtu = opts.mtu;
  n.logf = opts.logf;
  n.bind = opts.bind;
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
      [](const Running& s) { return !s.err; }, stop,
      [&](const std::string& id, const Service& spec) {
        auto s = start(spec);
        if (s->err) errs.push_back(errorf("service %s: %w", escape_controls(id), s->err));
        return s;
      });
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
  s->dials = std::make_unique<DialReport>(spec.id, spec.local_address(), log, opts_.now);
  DialReport* dials = s->dials.get();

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
    DatagramDialer dial = [host, port, dials](const Addr&) {
      auto c = osnet::dial_udp(host, port);
      if (!c) dials->failed(c.error());
      return c;
    };
    relay::UdpOptions uo;
    uo.idle = opts_.udp_idle;
    uo.max_sessions = opts_.udp_max_sessions;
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
}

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
    if (s->err) v.error = s->err.message();
    out.push_back(std::move(v));
  }
  return out;
}

void Agent::flush_dial_reports() {
  MutexLock lk(mu_);
  for (const auto& [id, s] : services_)
    if (s->dials && !s->err) s->dials->flush();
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
