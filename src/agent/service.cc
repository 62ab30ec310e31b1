/*
 * Turns the panel's entries into services, collecting an error for each one left out, and checks a
 * single service or gives its local address.
 */
#include "agent/service.h"

#include "base/text.h"
#include "relay/forward.h"
#include "relay/relay.h"

namespace harbrix::agent {

std::string Service::local_host() const { return host.empty() ? "127.0.0.1" : host; }

std::string Service::local_address() const {
  std::string h = local_host();
  std::string port = std::to_string(local_port);
  // A colon means an IPv6 address, whose end could not be told from the port without brackets.
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + port;
  return h + ":" + port;
}

std::pair<std::vector<Service>, Error> services_from(const control::AgentConfig& config) {
  std::vector<Service> out;
  std::vector<Error> errs;
  for (const auto& s : config.services) {
    if (s.id.empty() || !relay::port_ok(s.tunnel_port) || !relay::port_ok(s.local_port)) {
      errs.push_back(errorf("service %q has ports that make no sense", s.id));
      continue;
    }
    // The empty host makes local_host() give 127.0.0.1. The protocol word is not checked here;
    // validate() does that.
    out.push_back(Service{s.id, s.protocol, s.tunnel_port, s.local_port, ""});
  }
  return {std::move(out), join(std::move(errs))};
}

Error validate(const Service& s) {
  if (s.id.empty()) return Error("no id");
  if (!relay::port_ok(s.local_port) || !relay::port_ok(s.tunnel_port)) return Error("a port is out of range");
  return relay::protocols(s.protocol).err;
}

}  // namespace harbrix::agent
