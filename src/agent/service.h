// A service as the agent serves it, converted from the panel's entries.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/control.h"

namespace harbrix::agent {

struct Service {
  std::string id;
  std::string protocol;  // "tcp", "udp" or "both"
  int64_t tunnel_port = 0;
  int64_t local_port = 0;
  std::string host;  // empty: 127.0.0.1
  bool operator==(const Service&) const = default;

  // The host the relays dial: host, or "127.0.0.1".
  std::string local_host() const;
  // "127.0.0.1:8080", or "[::1]:8080" for an IPv6 host.
  std::string local_address() const;
};

// The panel's entries with an id and both ports in 1..65535, in the panel's order, and an
// error joining "service %q has ports that make no sense" for every entry left out.
std::pair<std::vector<Service>, Error> services_from(const control::AgentConfig& config);

// Whether a service may be started: "no id", "a port is out of range", or the protocol word's
// error.
Error validate(const Service& s);

}  // namespace harbrix::agent
