// A stand-in edge for one agent on loopback: it plays the panel (the agent interface over the
// panel stand-in's HTTP server) and the edge (our own WireGuard node), learns the agent's
// public key from its registration and forwards each service's public port on this computer
// into the tunnel, to the agent's tunnel address and the service's tunnel port, as a real edge
// would. Used by the demo, the end-to-end tests and manual runs (harbrix-edge).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/net.h"
#include "wg/key.h"
#include "wg/node.h"

namespace harbrix::standin {
class PanelStandin;
}

namespace harbrix::edge {

// One service as the edge forwards it: public port (on the edge) -> tunnel port (on the
// agent's tunnel address) -> local port (on the agent's computer, the agent's business).
struct Service {
  std::string id;
  std::string protocol;  // "tcp", "udp" or "both"
  int public_port = 0;   // 0: the edge picks a free port
  int tunnel_port = 0;
  int local_port = 0;
  bool operator==(const Service&) const = default;
};

// A port number in decimal, 1..65535 (0..65535 with zero_ok); the error names it "<what> port".
Result<int> parse_port(std::string_view text, bool zero_ok, std::string_view what);
// "ID:PROTO:PUBLIC:LOCAL" (tunnel port = local port) or "ID:PROTO:PUBLIC:TUNNEL:LOCAL".
Result<Service> parse_service_spec(std::string_view spec);
// {"services": [{"id": "web", "protocol": "tcp", "publicPort": 8080, "tunnelPort": 80,
//  "localPort": 8000}, ...]}; "tunnelPort" may be left out (then the local port).
Result<std::vector<Service>> parse_services_json(std::string_view text);
// Every entry well formed, ids unique, non-zero public ports unique per transport.
Error validate(const std::vector<Service>& services);

struct Options {
  std::string api_key;                    // the bearer credential the panel accepts
  std::string panel_host = "127.0.0.1";   // where the panel interface listens
  int panel_port = 0;                     // 0: any free port
  std::string public_host = "127.0.0.1";  // where the public ports listen
  std::string advertise_host = "127.0.0.1";  // the endpoint host the agent is told
  IpAddr edge_address;                    // the edge's tunnel address
  IpAddr agent_address;                   // the tunnel address given to the agent
  int wg_port = 0;                        // the edge's WireGuard UDP port; 0: any free port
  std::chrono::nanoseconds udp_idle{0};   // idle time of a public UDP client; 0: the relay's default
  wg::Key private_key;                    // the edge's WireGuard key; zero: a new one
  LogFn logf;
  // Called (from a panel thread) when an agent with a new public key registers.
  std::function<void(const std::string& public_key, const std::string& name)> on_agent;
};

class Edge {
 public:
  static Result<std::unique_ptr<Edge>> start(Options opts);
  ~Edge();
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  // Stops forwarding, the panel and the node. Only the first call acts.
  void stop();

  std::string panel_url() const;
  std::string endpoint() const;  // host:port the agent is told to reach
  wg::Key public_key() const { return key_.public_key(); }
  const Options& options() const { return opts_; }

  // Makes the forwarded and announced services equal to `services`: stops what vanished or
  // changed, then starts what is new. A service whose public port cannot be opened is still
  // announced to the agent; its error is reported (joined with the others).
  Error set_services(const std::vector<Service>& services);

  struct Forward {
    Service service;
    std::string transport;  // "tcp" or "udp"
    Addr public_addr;
  };
  std::vector<Forward> forwards() const;

 private:
  struct Running;
  explicit Edge(Options opts);
  Result<std::unique_ptr<Running>> start_forward(const Service& s);
  static void stop_forward(Running& r);
  std::string config_json(bool created) const;  // needs mu_
  void adopt_agent(const std::string& public_key, const std::string& name);  // needs mu_

  Options opts_;
  wg::Key key_;
  std::shared_ptr<wg::Node> node_;
  std::unique_ptr<standin::PanelStandin> panel_;

  mutable std::mutex mu_;  // the announced services, the agent, the running forwards
  std::vector<Service> services_;
  std::string agent_key_, agent_name_;
  std::map<std::string, std::unique_ptr<Running>> running_;
  bool stopped_ = false;
};

}  // namespace harbrix::edge
