#include "agent/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/ip.h"
#include "base/text.h"
#include "relay/limits.h"

namespace harbrix::agent {

namespace {

Error sys_error(const std::string& what, int e) { return Error(what + ": " + std::strerror(e)); }

// A label value with \, " and line feeds escaped, as the text format wants.
std::string label(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

Result<std::unique_ptr<Metrics>> Metrics::start(const std::string& address) {
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find("]:");
    if (close == std::string::npos) return fail(Error(quote(address) + " is not an address and port"));
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail(Error(quote(address) + " is not an address and port"));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  int p = 0;
  for (char c : port) p = (c >= '0' && c <= '9' && p <= 65535) ? p * 10 + (c - '0') : 1 << 20;
  if (port.empty() || p < 1 || p > 65535) return fail(Error(quote(address) + " has no port in 1-65535"));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return fail(Error(quote(address) + " is not a loopback address"));
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return fail(Error(quote(address) + " is not a loopback address"));
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof *v6;
  } else {
    return fail(Error(quote(address) + " is not a loopback address"));
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sys_error("metrics: socket", errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sys_error("metrics " + address, e));
  }
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return fail(sys_error("metrics: eventfd", e));
  }
  std::unique_ptr<Metrics> m(new Metrics(fd, wake, static_cast<uint16_t>(p)));
  try {
    m->thread_ = std::thread([mp = m.get()] { mp->serve(); });
  } catch (const std::system_error& e) {
    return fail(Error(std::string("metrics: ") + e.what()));
  }
  return m;
}

Metrics::~Metrics() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
  }
  ::close(fd_);
  ::close(wake_);
}

void Metrics::set_agent(Agent* agent) {
  MutexLock lk(mu_);
  agent_ = agent;
}

std::string Metrics::text() {
  std::string out;
  MutexLock lk(mu_);
  family(out, "harbrix_connected", "gauge", "1 when the agent is connected to the edge");
  out += format("harbrix_connected %d\n", agent_ ? 1 : 0);
  family(out, "harbrix_panel_polls_total", "counter", "configuration polls the panel answered");
  out += format("harbrix_panel_polls_total %d\n", polls_.load());
  family(out, "harbrix_panel_poll_failures_total", "counter", "configuration polls that failed");
  out += format("harbrix_panel_poll_failures_total %d\n", poll_failures_.load());
  relay::Limits lim = relay::limits();
  relay::Usage use = relay::usage();
  family(out, "harbrix_relay_connections_limit", "gauge",
         "most TCP connections the process relays at once");
  out += format("harbrix_relay_connections_limit %d\n", lim.tcp);
  family(out, "harbrix_relay_connections_held", "gauge",
         "TCP connections the process relays or dials for now");
  out += format("harbrix_relay_connections_held %d\n", use.tcp_held);
  family(out, "harbrix_relay_sessions_limit", "gauge",
         "most UDP sessions the process holds at once");
  out += format("harbrix_relay_sessions_limit %d\n", lim.udp);
  family(out, "harbrix_relay_sessions_held", "gauge", "UDP sessions the process holds now");
  out += format("harbrix_relay_sessions_held %d\n", use.udp_held);
  if (!agent_) return out;
  wg::PeerStats st = agent_->node().peer_stats();
  family(out, "harbrix_tunnel_last_handshake_seconds", "gauge", "time of the last handshake with the edge (0: none)");
  out += format("harbrix_tunnel_last_handshake_seconds %d\n", st.last_handshake_unix);
  family(out, "harbrix_tunnel_last_handshake_age_seconds", "gauge", "seconds since the last handshake (-1: none)");
  out += format("harbrix_tunnel_last_handshake_age_seconds %d\n",
                st.last_handshake_unix ? static_cast<int64_t>(std::time(nullptr)) - st.last_handshake_unix : -1);
  family(out, "harbrix_tunnel_received_bytes_total", "counter", "bytes received from the edge");
  out += format("harbrix_tunnel_received_bytes_total %d\n", st.rx_bytes);
  family(out, "harbrix_tunnel_sent_bytes_total", "counter", "bytes sent to the edge");
  out += format("harbrix_tunnel_sent_bytes_total %d\n", st.tx_bytes);
  auto services = agent_->view();
  struct Col {
    const char* name;
    const char* type;
    const char* help;
    int64_t (*get)(const Agent::ServiceView&);
  };
  const Col cols[] = {
      {"harbrix_service_connections", "gauge", "TCP connections relayed now",
       [](const Agent::ServiceView& v) { return v.traffic.tcp.active; }},
      {"harbrix_service_connections_total", "counter", "TCP connections relayed",
       [](const Agent::ServiceView& v) { return v.traffic.tcp.total; }},
      {"harbrix_service_sessions", "gauge", "UDP sessions alive now",
       [](const Agent::ServiceView& v) { return v.traffic.udp.active; }},
      {"harbrix_service_sessions_total", "counter", "UDP sessions started",
       [](const Agent::ServiceView& v) { return v.traffic.udp.total; }},
      {"harbrix_service_received_bytes_total", "counter", "bytes from the tunnel to the local service",
       [](const Agent::ServiceView& v) { return v.traffic.tcp.in + v.traffic.udp.in; }},
      {"harbrix_service_sent_bytes_total", "counter", "bytes from the local service to the tunnel",
       [](const Agent::ServiceView& v) { return v.traffic.tcp.out + v.traffic.udp.out; }},
      {"harbrix_service_failed_dials_total", "counter", "connections to the local port that failed",
       [](const Agent::ServiceView& v) { return v.failed_dials; }},
      {"harbrix_service_failed_datagrams_total", "counter",
       "UDP datagrams that found nothing listening on the local port, or no local socket",
       [](const Agent::ServiceView& v) { return v.failed_datagrams; }},
      {"harbrix_service_refused_connections_total", "counter",
       "TCP connections reset at once because the process held its limit",
       [](const Agent::ServiceView& v) { return v.traffic.tcp.refused; }},
      {"harbrix_service_refused_sessions_total", "counter",
       "datagrams dropped that would have started a UDP session over a limit",
       [](const Agent::ServiceView& v) { return v.traffic.udp.refused; }},
  };
  for (const Col& c : cols) {
    family(out, c.name, c.type, c.help);
    for (const auto& v : services)
      out += format("%s{service=\"%s\",protocol=\"%s\"} %d\n", c.name, label(v.spec.id), v.spec.protocol, c.get(v));
  }
  return out;
}

namespace {

// Whether the request line asks for /metrics (any method, any query).
bool asks_for_metrics(const std::string& req) {
  std::string_view line = std::string_view(req).substr(0, req.find("\r\n"));
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  target = target.substr(0, target.find('?'));
  return target == "/metrics";
}

}  // namespace

void Metrics::answer(int c) {
  // The request is read, within limits, for its path, and so that the client sees a clean
  // close.
  timeval tv{2, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[2048];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  const bool metrics = asks_for_metrics(req);
  std::string body = metrics ? text() : "not found\n";
  std::string resp = std::string(metrics ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"
                                         : "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8") +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < resp.size()) {
    ssize_t n = send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Metrics::serve() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    answer(c);
    ::close(c);
  }
}

}  // namespace harbrix::agent
