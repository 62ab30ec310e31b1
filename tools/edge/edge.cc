/*
 * Runs the far end of a tunnel for one agent at a time: it listens on public ports and relays what
 * arrives through a WireGuard node to the agent. Edge::start brings up the node and then a small
 * HTTP interface, where the agent pairs, registers its key and polls for its configuration. A
 * registration or a poll makes the sender the node's one peer and is answered with the current
 * services. set_services checks a list and starts or stops forwards to match it. The HTTP handlers
 * and the public methods meet in mu_, which guards the agent, the service list and the running
 * forwards; stop() takes them all down in order.
 */
#include "edge.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <set>

#include "base/text.h"
#include "relay/forward.h"
#include "relay/os_net.h"
#include "relay/relay.h"
#include "standin.h"

namespace harbrix::edge {

// The whole text must be a number: for "80x", from_chars stops at the x and the end check refuses
// it, and empty text fails in from_chars itself. It does read a minus sign, so the range is left
// to port_ok. zero_ok admits 0, which means that the system picks a port.
Result<int> parse_port(std::string_view text, bool zero_ok, std::string_view what) {
  int v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !relay::port_ok(v, zero_ok))
    return fail(errorf("%s port %q is not a port number", std::string(what), std::string(text)));
  return v;
}

namespace {

// The rules for one service on its own; an empty Error means it is valid. Only the public port may
// be 0, since the tunnel and local ports have to be known to both ends. Clashes between services
// are left to validate.
Error check_service(const Service& s) {
  if (s.id.empty()) return Error("a service needs an id");
  if (Error e = relay::protocols(s.protocol).err) return errorf("service %q: %w", s.id, e);
  if (!relay::port_ok(s.public_port, true)) return errorf("service %q: bad public port %d", s.id, s.public_port);
  if (!relay::port_ok(s.tunnel_port)) return errorf("service %q: bad tunnel port %d", s.id, s.tunnel_port);
  if (!relay::port_ok(s.local_port)) return errorf("service %q: bad local port %d", s.id, s.local_port);
  return {};
}

standin::Reply json_reply(int status, std::string body) {
  standin::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The code is nested, as in {"error":{"code":"bad_request"}}.
standin::Reply error_reply(int status, const std::string& code) {
  return json_reply(status, nlohmann::json{{"error", {{"code", code}}}}.dump());
}

// A connected datagram socket through the tunnel: an unbound UDP socket of the edge's stack
// that sends only to the agent's service and hears only its answers.
class TunnelDatagram : public DatagramConn {
 public:
  TunnelDatagram(std::unique_ptr<PacketConn> sock, Addr remote) : sock_(std::move(sock)), remote_(std::move(remote)) {}
  Result<size_t> read(void* buf, size_t n) override {
    // A datagram from another sender is dropped by reading again into the same buffer. The caller
    // sees either the agent's data or the socket's error, so a stray packet does not end the read.
    for (;;) {
      auto r = sock_->read_from(buf, n);
      if (!r) return fail(r.error());
      if (r->second == remote_) return r->first;
    }
  }
  Result<size_t> write(const void* buf, size_t n) override { return sock_->write_to(buf, n, remote_); }
  // Datagrams from anywhere but the agent's port are dropped here too.
  Result<size_t> read_some(void* buf, size_t n) override {
    for (;;) {
      auto r = sock_->read_from_some(buf, n);
      if (!r) return fail(r.error());
      if (r->second == remote_) return r->first;
    }
  }
  // Set on the socket itself, beneath the sender check, so it takes no account of which datagrams
  // read_some will drop.
  bool watch(std::function<void()> fn) override { return sock_->watch(std::move(fn)); }
  Error close() override { return sock_->close(); }
  Addr local_addr() const override { return sock_->local_addr(); }
  Addr remote_addr() const override { return remote_; }

 private:
  std::unique_ptr<PacketConn> sock_;
  Addr remote_;
};

}  // namespace

// Splits the text at each colon and reads the ports by position. "web:tcp:443:8080" has four
// parts, so 8080 is both the local and the tunnel port; "web:tcp:443:9000:8080" has five and gives
// tunnel port 9000. An id therefore cannot contain a colon.
Result<Service> parse_service_spec(std::string_view spec) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = spec.find(':', start);
    // Empty fields are kept, so "web::443:8080" still has four parts and is refused for its
    // protocol rather than being read one place out of step.
    parts.push_back(spec.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4 && parts.size() != 5)
    return fail(errorf("service %q: expected ID:PROTO:PUBLIC:LOCAL or ID:PROTO:PUBLIC:TUNNEL:LOCAL",
                       std::string(spec)));
  Service s;
  s.id = std::string(parts[0]);
  s.protocol = std::string(parts[1]);
  auto pub = parse_port(parts[2], true, "public");
  if (!pub) return fail(errorf("service %q: %w", std::string(spec), pub.error()));
  // The local port is the last part in both forms, index 3 or 4.
  auto local = parse_port(parts.back(), false, "local");
  if (!local) return fail(errorf("service %q: %w", std::string(spec), local.error()));
  auto tunnel = parts.size() == 5 ? parse_port(parts[3], false, "tunnel") : local;
  if (!tunnel) return fail(errorf("service %q: %w", std::string(spec), tunnel.error()));
  s.public_port = *pub;
  s.tunnel_port = *tunnel;
  s.local_port = *local;
  if (Error e = check_service(s)) return fail(e);
  return s;
}

Result<std::vector<Service>> parse_services_json(std::string_view text) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value and is
  // reported like the other errors.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(Error("the service file is not JSON"));
  if (!j.is_object() || !j.contains("services") || !j["services"].is_array())
    return fail(Error("the service file needs an object with a \"services\" list"));
  std::vector<Service> out;
  for (const auto& e : j["services"]) {
    if (!e.is_object()) return fail(Error("each service is an object"));
    Service s;
    // A missing field and one of the wrong type both become empty text, which check_service
    // refuses for the id.
    auto text_of = [&](const char* k) -> std::string {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : "";
    };
    // A missing field gives the default, while one that is present but unusable gives -1. So
    // leaving out publicPort means 0, any free port, but "publicPort": 70000 is an error and is
    // not quietly taken as 0.
    auto int_of = [&](const char* k, int dflt) -> int {
      auto it = e.find(k);
      if (it == e.end()) return dflt;
      return it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= 65535
                 ? static_cast<int>(it->get<int64_t>())
                 : -1;
    };
    s.id = text_of("id");
    s.protocol = text_of("protocol");
    s.public_port = int_of("publicPort", 0);
    s.local_port = int_of("localPort", -1);
    // Must follow the local port, which is its default.
    s.tunnel_port = int_of("tunnelPort", s.local_port);
    if (Error err = check_service(s)) return fail(err);
    out.push_back(std::move(s));
  }
  if (Error err = validate(out)) return fail(err);
  return out;
}

// Checks each service and then the list as a whole: ids must be unique, and so must each public
// port within its transport. TCP 53 and UDP 53 may belong to two services, but one with both
// transports takes both entries. Port 0 is skipped because each such service gets a port of its
// own.
Error validate(const std::vector<Service>& services) {
  std::set<std::string> ids;
  std::set<std::pair<bool, int>> publics;  // (udp?, port)
  for (const auto& s : services) {
    if (Error e = check_service(s)) return e;
    if (!ids.insert(s.id).second) return errorf("service %q is given twice", s.id);
    auto p = relay::protocols(s.protocol);
    if (s.public_port == 0) continue;
    if ((p.tcp && !publics.insert({false, s.public_port}).second) ||
        (p.udp && !publics.insert({true, s.public_port}).second))
      return errorf("service %q: public port %d is used twice", s.id, s.public_port);
  }
  return {};
}

// One service being forwarded. The relay tasks hold plain pointers to the sockets and counters in
// here, so the object lives on the heap and is not moved while they run. Members are destroyed in
// reverse order, which is why forward has to stay last.
struct Edge::Running {
  Service spec;
  std::unique_ptr<StreamListener> tcp;
  std::unique_ptr<PacketConn> udp;
  relay::Counters tcp_counters, udp_counters;
  relay::Forward forward;  // the relays; last, so it stops first
};

// Builds the edge in the order its parts need each other: key, node, request handler, and last the
// HTTP interface. The Edge object exists from the start, so a failure on the way out runs its
// destructor and stop(), which copes with parts that were not made yet.
Result<std::unique_ptr<Edge>> Edge::start(Options opts) {
  std::unique_ptr<Edge> e(new Edge(std::move(opts)));
  // An all-zero key means that none was given, and a new one is made. An agent set up with the old
  // public key cannot reach an edge that starts with a new one.
  if (e->opts_.private_key.is_zero()) {
    auto key = wg::generate_key();
    if (!key) return fail(key.error());
    e->key_ = *key;
  } else {
    e->key_ = e->opts_.private_key;  // the same edge coming back, e.g. on another port
  }
  wg::Options no;
  no.private_key = e->key_;
  no.address = e->opts_.edge_address;
  no.listen_port = e->opts_.wg_port;
  no.logf = e->opts_.logf;
  auto node = wg::new_node(std::move(no));
  if (!node) return fail(errorf("the edge's WireGuard node: %w", node.error()));
  e->node_ = *node;

  e->panel_ = std::make_unique<standin::PanelStandin>();
  Edge* self = e.get();
  // Shared because the handler must be copyable and a mutex is not. The count starts at zero with
  // each start of the edge.
  auto polls = std::make_shared<std::pair<std::mutex, int>>();
  // The handler keeps a plain pointer to the edge. That holds because stop(), which the destructor
  // also runs, stops the panel before the edge's members go away.
  e->panel_->set_fallback([self, polls](const standin::Request& req) -> standin::Reply {
    self->panel_->clear_requests();  // a long-running edge keeps no record of its requests
    auto authorised = [&] { return req.header("Authorization") == "Bearer " + self->opts_.api_key; };
    // Pairing in the browser: approved at the second poll, handing out the edge's API key.
    if (req.path == "/api/agent/device" && req.method == "POST")
      return json_reply(200, nlohmann::json{{"deviceCode", "edge-device"},
                                            {"userCode", "EDGE-0001"},
                                            {"verificationUrl", self->panel_url() + "/pair"},
                                            {"expiresIn", 600},
                                            {"interval", 1}}
                                 .dump());
    if (req.path == "/api/agent/device/token" && req.method == "POST") {
      std::lock_guard lk(polls->first);
      // The first poll makes the count 1 and is told to wait; the second and later ones are
      // approved.
      if (++polls->second < 2) return json_reply(200, R"({"status":"pending"})");
      return json_reply(200, nlohmann::json{{"status", "approved"}, {"apiKey", self->opts_.api_key}}.dump());
    }
    if (req.path == "/api/agent/register" && req.method == "POST") {
      if (!authorised()) return error_reply(401, "unauthorized");
      nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
      // Unparsable text gives a discarded value, which is not an object, so this one test covers
      // bad JSON as well.
      if (!body.is_object() || !body.contains("publicKey") || !body["publicKey"].is_string())
        return error_reply(400, "bad_request");
      std::string key = body["publicKey"].get<std::string>();
      std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
      // Checked here because adopt_agent ignores a bad key without a word, and the agent would get
      // a normal answer.
      if (!wg::parse_key(key)) return error_reply(400, "bad_public_key");
      std::lock_guard lk(self->mu_);
      // Tested under the same lock that stop() sets it under, so no agent is taken on once
      // stopping has begun.
      if (self->stopped_) return error_reply(503, "edge_unavailable");
      // Has to be worked out before adopt_agent, which stores the new key. Registering again with
      // the same key reports false but can still change the name.
      bool created = key != self->agent_key_;
      self->adopt_agent(key, name);
      return json_reply(200, self->config_json(created));
    }
    if (req.path == "/api/agent/config" && req.method == "GET") {
      if (!authorised()) return error_reply(401, "unauthorized");
      std::string key = req.header("X-Harbrix-Agent");
      if (key.empty()) return error_reply(400, "missing_agent");
      if (!wg::parse_key(key)) return error_reply(400, "bad_public_key");
      std::lock_guard lk(self->mu_);
      if (self->stopped_) return error_reply(503, "edge_unavailable");
      // An agent that registered with an earlier run of the edge is taken on as it polls.
      if (key != self->agent_key_) self->adopt_agent(key, "");
      return json_reply(200, self->config_json(false));
    }
    return error_reply(404, "not_found");
  });
  // Comes last because requests may arrive as soon as it runs, and the handler uses the node and
  // the key.
  if (Error err = e->panel_->start(e->opts_.panel_host, e->opts_.panel_port)) {
    e->node_->close();
    return fail(errorf("the panel interface: %w", err));
  }
  return e;
}

Edge::Edge(Options opts) : opts_(std::move(opts)) {}

Edge::~Edge() { stop(); }

// Can be called more than once: the first call sets the flag and later ones return at once. The
// lock is let go before the panel is stopped, since a handler still running may need it to finish.
// Forwards stop before the node closes because their relays open connections through it.
void Edge::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (panel_) panel_->stop();
  std::map<std::string, std::unique_ptr<Running>> running;
  {
    std::lock_guard lk(mu_);
    // Takes the map out under the lock and stops the forwards outside it. No new ones can appear
    // in between, as set_services refuses once stopped_ is set.
    running.swap(running_);
  }
  for (auto& [id, r] : running) stop_forward(*r);
  if (node_) node_->close();
}

std::string Edge::panel_url() const { return panel_->url(); }

// The port is the one the node reports, so this is right when the system chose it. An IPv6 host is
// wrapped so that its colons are not mistaken for the port's: "fd00::1" with port 51820 gives
// "[fd00::1]:51820". The host is therefore to be given without brackets.
std::string Edge::endpoint() const {
  std::string h = opts_.advertise_host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(node_->listen_port());
}

// Makes this key the node's single peer, which drops an earlier agent. The caller must hold mu_. A
// new name is stored even when the key is unchanged.
void Edge::adopt_agent(const std::string& public_key, const std::string& name) {
  if (!name.empty()) agent_name_ = name;
  if (public_key == agent_key_) return;
  auto key = wg::parse_key(public_key);
  if (!key) return;
  // No endpoint is given: the node learns it from the agent's first handshake, so the agent has to
  // speak first.
  if (Error err = node_->set_peers({wg::Peer{*key, opts_.agent_address, "", 0}})) {
    logf(opts_.logf, "edge: the agent's key could not be set: %v", err);
    return;
  }
  // Stored only after the node took the peer. After a failure the old key stays, and the agent's
  // next poll tries again.
  agent_key_ = public_key;
  // Runs while the caller holds mu_, and set_services and forwards take that same lock, so the
  // callback must not call them.
  if (opts_.on_agent) opts_.on_agent(public_key, agent_name_);
}

// Reads the agent's name and the services, so the caller must hold mu_. The agent is told the
// tunnel and local port of each service but not its public port.
std::string Edge::config_json(bool created) const {
  nlohmann::json services = nlohmann::json::array();
  for (const auto& s : services_)
    services.push_back({{"id", s.id}, {"protocol", s.protocol}, {"tunnelPort", s.tunnel_port}, {"localPort", s.local_port}});
  nlohmann::json j = {
      {"created", created},
      {"agent", {{"id", "agent-1"}, {"name", agent_name_.empty() ? "agent" : agent_name_}, {"address", opts_.agent_address.string()}}},
      {"edge", {{"publicKey", key_.public_key().string()}, {"endpoint", endpoint()}, {"address", opts_.edge_address.string()}}},
      {"services", services},
  };
  return j.dump();
}

// Opens the public sockets for one service and starts a relay for each transport. On any failure
// the half-built Running is destroyed, which stops a relay already started and frees its sockets.
// It touches neither running_ nor services_; the caller stores the result.
Result<std::unique_ptr<Edge::Running>> Edge::start_forward(const Service& s) {
  auto r = std::make_unique<Running>();
  r->spec = s;
  auto proto = relay::protocols(s.protocol);
  Addr target{opts_.agent_address.string(), static_cast<uint16_t>(s.tunnel_port)};
  // With "both" and no public port given, TCP picks the port and UDP must get the same one; a
  // port taken for UDP only is given up and another tried.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Lets go of the previous attempt's sockets. If TCP was given 40001 and UDP 40001 is taken,
    // that listener is dropped here and the system is asked again.
    r->tcp.reset();
    r->udp.reset();
    uint16_t port = static_cast<uint16_t>(s.public_port);
    if (proto.tcp) {
      auto l = osnet::listen_tcp(opts_.public_host, port);
      if (!l) return fail(errorf("service %q: public tcp port: %w", s.id, l.error()));
      r->tcp = std::move(*l);
      // With public port 0 this is the number the system chose, and UDP must now ask for the same
      // one.
      port = r->tcp->local_addr().port;
    }
    if (proto.udp) {
      auto u = osnet::listen_udp(opts_.public_host, port);
      if (!u) {
        // Trying again helps only when the system picks the port. A fixed port that is taken fails
        // at once.
        if (proto.tcp && s.public_port == 0) continue;
        return fail(errorf("service %q: public udp port: %w", s.id, u.error()));
      }
      r->udp = std::move(*u);
    }
    break;
  }
  // Reached without a UDP socket when the last of the 20 attempts also ended in continue.
  if (proto.udp && !r->udp) return fail(errorf("service %q: no free port for both tcp and udp", s.id));

  std::shared_ptr<wg::Node> node = node_;
  LogFn log = opts_.logf;
  // Closing the socket is what ends a relay waiting on it. Both hooks are set before any relay
  // runs, so a failure in between can still be stopped cleanly.
  if (r->tcp) r->forward.on_stop([l = r->tcp.get()] { (void)l->close(); });
  if (r->udp) r->forward.on_stop([u = r->udp.get()] { (void)u->close(); });
  if (r->tcp) {
    // The public client's address is ignored: every connection goes to the same target. The lambda
    // holds its own share of the node, so the node outlives the relay's use of it.
    StreamOpener open = [node, target](const Addr&) { return node->net().open_tcp(target); };
    if (Error e = r->forward.run([l = r->tcp.get(), c = &r->tcp_counters, open, log] { relay::serve_tcp(*l, open, *c, log); }))
      return fail(errorf("service %q: %w", s.id, e));
  }
  if (r->udp) {
    IpAddr own = opts_.edge_address;
    DatagramDialer dial = [node, target, own](const Addr&) -> Result<std::unique_ptr<DatagramConn>> {
      // Each dial gets its own socket on a free port of the edge's tunnel address. The agent's
      // answers come back to that port, which keeps one client's traffic apart from another's.
      auto sock = node->net().listen_udp(own, 0);
      if (!sock) return fail(sock.error());
      return std::unique_ptr<DatagramConn>(std::make_unique<TunnelDatagram>(std::move(*sock), target));
    };
    relay::UdpOptions uo;
    uo.idle = opts_.udp_idle;
    if (Error e = r->forward.run([u = r->udp.get(), c = &r->udp_counters, dial, log, uo] { relay::serve_udp(*u, dial, *c, uo, log); }))
      return fail(errorf("service %q: %w", s.id, e));
  }
  return r;
}

void Edge::stop_forward(Running& r) { r.forward.stop(); }

// The list is checked before anything changes, so a bad one leaves the running forwards alone. The
// lock is held until all are started, and agents asking for their configuration wait meanwhile.
Error Edge::set_services(const std::vector<Service>& services) {
  if (Error e = validate(services)) return e;
  std::lock_guard lk(mu_);
  if (stopped_) return Error("the edge is stopped");
  // Stored before the forwards start and kept even if some fail, so the agent is told of a service
  // whose public port could not be opened.
  services_ = services;
  std::vector<std::pair<std::string, Service>> wanted;
  // The ids serve as keys, which relies on validate having refused duplicates.
  for (const auto& s : services) wanted.emplace_back(s.id, s);
  std::vector<Error> errs;
  relay::reconcile(
      running_, wanted, [](const Running&) { return true; }, stop_forward,
      [&](const std::string&, const Service& s) -> std::unique_ptr<Running> {
        auto r = start_forward(s);
        if (!r) {
          // A failure is collected rather than returned on the spot, and the caller gets them
          // joined into one error; an empty list joins to success.
          errs.push_back(r.error());
          return nullptr;
        }
        return std::move(*r);
      });
  return join(errs);
}

// Lists what is really listening, in the order of the service list. A service with both transports
// gives two entries, and one whose forward did not start gives none. The address is the socket's
// own, so it shows the chosen port where the service asked for 0.
std::vector<Edge::Forward> Edge::forwards() const {
  std::lock_guard lk(mu_);
  std::vector<Forward> out;
  for (const auto& s : services_) {
    auto it = running_.find(s.id);
    if (it == running_.end()) continue;
    if (it->second->tcp) out.push_back({s, "tcp", it->second->tcp->local_addr()});
    if (it->second->udp) out.push_back({s, "udp", it->second->udp->local_addr()});
  }
  return out;
}

}  // namespace harbrix::edge
