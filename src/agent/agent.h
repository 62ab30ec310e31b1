// An Agent is the set of services one computer serves over one WireGuard node: new() brings
// the node up with the edge as its one peer, apply() brings the running services in line with
// a list, close() stops everything and closes the node.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/dial_report.h"
#include "agent/service.h"
#include "base/ip.h"
#include "base/log.h"
#include "relay/forward.h"
#include "relay/relay.h"
#include "wg/key.h"
#include "wg/node.h"

namespace harbrix::agent {

// What the services have counted since the process started, by service id: kept above the
// agents (the run loop holds one for all the agents it builds), so that the totals survive a
// service's restart and a new agent. A service's counts are added when it stops; until then
// they are its own.
class Totals {
 public:
  struct Counts {
    int64_t tcp_total = 0, tcp_in = 0, tcp_out = 0, tcp_refused = 0;  // connections
    int64_t udp_total = 0, udp_in = 0, udp_out = 0, udp_refused = 0;  // sessions
    int64_t failed_connections = 0, failed_datagrams = 0;
  };
  void add(const std::string& id, const Counts& c);
  Counts of(const std::string& id) const;
  // Forgets every id that is not in `ids` (services the panel no longer lists).
  void keep_only(const std::vector<std::string>& ids);

 private:
  mutable Mutex mu_;
  std::map<std::string, Counts> by_id_ GUARDED_BY(mu_);
};

struct Options {
  wg::Key private_key;
  IpAddr address;  // this computer's address inside the tunnel
  wg::Key edge_key;
  IpAddr edge_address;
  std::string edge_endpoint;
  int64_t mtu = 0;                          // 0: the node's default
  std::chrono::nanoseconds udp_idle{0};     // 0: the UDP relay's default
  int udp_max_sessions = 0;                 // 0: the UDP relay's default
  LogFn logf;
  wg::BindFactory bind;           // absent: OS UDP sockets
  wg::NodeFactory node_factory;             // absent: our own stack and device
  NowFn now;                                // the clock of the failed-dial lines; absent: steady
  std::shared_ptr<Totals> totals;           // absent: the agent keeps its own
};

class Agent {
 public:
  static Result<std::unique_ptr<Agent>> create(Options opts);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Stops what vanished, changed or failed, then starts what is new. Reports each rejected
  // entry and each failed start, joined.
  Error apply(const std::vector<Service>& services);
  // Stops every service and closes the node. Only the first call acts.
  void close();

  wg::Node& node() { return *node_; }
  const std::string& edge_endpoint() const { return opts_.edge_endpoint; }

  // The relays' counters summed over the running services, for diagnostics and tests. A
  // stopped service's counters are gone with it (its relays have ended: nothing was active).
  struct CounterTotals {
    int64_t tcp_active = 0, tcp_total = 0;
    int64_t udp_active = 0, udp_total = 0;
    int64_t bytes_in = 0, bytes_out = 0;
    int64_t tcp_refused = 0, udp_refused = 0;  // over the process's or a relay's limit
  };
  CounterTotals counters();

  // What the relays of a running service have counted so far; nullopt when no service of
  // that id runs. Waits for an apply or close in progress.
  struct Traffic {
    int64_t active = 0, total = 0, in = 0, out = 0;
    int64_t refused = 0;  // connections (sessions) refused for a limit, relay::Counters::refused
  };
  struct ServiceTraffic {
    Traffic tcp, udp;
  };
  std::optional<ServiceTraffic> traffic(const std::string& id);

  // The services that run now (started without error), ordered by id.
  std::vector<Service> serving();

  // What the live view shows of one running or failed service: what is open now (active),
  // and everything else counted since the process started (Totals), across restarts of the
  // service and new agents.
  struct ServiceView {
    Service spec;
    ServiceTraffic traffic;
    int64_t failed_dials = 0;      // TCP connections to the local port that failed
    int64_t failed_datagrams = 0;  // datagrams that found no local service or socket
    std::string error;  // why its start failed; empty when it runs
  };
  // Every service the agent holds, ordered by id. Waits for an apply or close in progress.
  std::vector<ServiceView> view();

  // Writes the failed-dial lines that were held back and whose minute has passed.
  void flush_dial_reports();

 private:
  struct Running {
    Service spec;
    std::unique_ptr<StreamListener> tcp_listener;
    std::unique_ptr<PacketConn> udp_socket;
    relay::Counters tcp, udp;
    Error err;
    std::atomic<bool> stopping{false};
    std::unique_ptr<DialReport> dials;  // failed connections to the local port
    std::unique_ptr<DialReport> datagrams;  // datagrams that did not reach it
    std::unique_ptr<CountReport> evictions;  // UDP sessions closed to make room for new ones
    bool counted = false;  // its counts were added to the totals
    relay::Forward forward;  // the relays, one per transport; last, so it stops first
  };

  Agent(Options opts, std::shared_ptr<wg::Node> node) : opts_(std::move(opts)), node_(std::move(node)) {
    if (!opts_.totals) opts_.totals = std::make_shared<Totals>();
  }
  std::unique_ptr<Running> start(const Service& spec);
  // Stops s and adds what it counted to the totals.
  void stop(Running& s);

  Options opts_;
  std::shared_ptr<wg::Node> node_;
  Mutex mu_;
  std::map<std::string, std::unique_ptr<Running>> services_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace harbrix::agent
