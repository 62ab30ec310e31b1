#include "agent/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "agent/accept.h"
#include "base/ip.h"
#include "base/text.h"
#include "relay/limits.h"

namespace harbrix::agent {

namespace {

// The error number is a parameter because a caller that closes a descriptor first must save errno,
// which close() may overwrite.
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

Result<std::unique_ptr<Metrics>> Metrics::start(const std::string& address, std::chrono::milliseconds deadline) {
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
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 128) != 0) {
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
  std::unique_ptr<Metrics> m(new Metrics(fd, wake, static_cast<uint16_t>(p), deadline));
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
  // text() holds the same lock while it uses the agent, so this waits for a text() in progress.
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

using Clock = std::chrono::steady_clock;

// One client being answered: its request read, then the answer written, both before one
// deadline.
struct Client {
  int fd = -1;
  Clock::time_point deadline;
  MetricsRequest request;
  std::string answer;  // empty while the request is read
  size_t sent = 0;
};

// What reading a client's bytes leads to: wait for more, answer now, or close it (it closed
// or failed before its request was complete).
enum class Step { more, answer, drop };

Step read_some(Client& c) {
  char buf[4096];
  for (int i = 0; i < 64; ++i) {  // a bounded share of the thread per wake-up
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Step::more : Step::drop;
    if (n == 0) return Step::drop;
    if (c.request.feed(std::string_view(buf, static_cast<size_t>(n)))) return Step::answer;
  }
  return Step::more;
}

// Writes what the socket takes; true when the whole answer is written or the client is lost.
bool write_some(Client& c) {
  while (c.sent < c.answer.size()) {
    ssize_t n = send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK);
    if (n == 0) return true;
    c.sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string Metrics::answer(const MetricsRequest& req) {
  const bool metrics = req.asks_for_metrics();
  std::string body = metrics ? text() : "not found\n";
  return std::string(metrics ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"
                             : "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8") +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void Metrics::serve() {
  // Every client is served at once, each until its own deadline: a slow or idle one delays
  // no other. Past kMaxClients the listener waits (its backlog holds the next ones) until a
  // client is done, at the latest at its deadline.
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    const bool listening = clients.size() < kMaxClients;
    fds.push_back({fd_, static_cast<short>(listening ? POLLIN : 0), 0});
    Clock::time_point first = Clock::time_point::max();
    for (const Client& c : clients) {
      fds.push_back({c.fd, static_cast<short>(c.answer.empty() ? POLLIN : POLLOUT), 0});
      first = std::min(first, c.deadline);
    }
    int timeout = -1;
    if (!clients.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    const Clock::time_point now = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      bool done = false;
      if (fds[i + 2].revents) {
        if (c.answer.empty()) {
          Step st = read_some(c);
          if (st == Step::drop) {
            done = true;
          } else if (st == Step::answer) {
            c.answer = answer(c.request);
            done = write_some(c);
          }
        } else {
          done = write_some(c);
        }
      }
      if (!done && now >= c.deadline) done = true;
      if (done) {
        ::close(c.fd);
      } else {
        if (kept != i) clients[kept] = std::move(c);
        ++kept;
      }
    }
    clients.resize(kept);
    if (listening && fds[1].revents) {
      while (clients.size() < kMaxClients) {
        int c = accept_or_back_off(fd_, wake_, true);
        if (c < 0) break;
        clients.push_back(Client{c, Clock::now() + deadline_, {}, {}, 0});
      }
    }
  }
  for (const Client& c : clients) ::close(c.fd);
}

}  // namespace harbrix::agent
