/*
 * Serves a JSON snapshot of the agent over a Unix stream socket, and holds the client side that
 * reads it. start() makes the socket and one thread, which polls the listener and an eventfd,
 * checks each peer's user, writes the snapshot and closes; that close marks the end of the answer.
 * set_agent() and snapshot() share the agent pointer under one lock. The destructor signals the
 * eventfd and joins the thread before it closes the descriptors the thread uses.
 */
#include "agent/live_view.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "agent/accept.h"
#include "base/json.h"
#include "base/text.h"

namespace harbrix::agent {

namespace {

Error sys_error(const std::string& what, int e) { return Error(what + ": " + std::strerror(e)); }

bool fill_address(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // The zeroed array must keep one byte for the terminator: with the 108 bytes Linux gives
  // sun_path, the longest path taken is 107.
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

void member(std::string& out, const char* key, int64_t v) {
  // A comma is due unless the object was just opened, so `out` must not be empty. The key is
  // written unescaped and has to be a plain literal.
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":" + std::to_string(v);
}
void member(std::string& out, const char* key, const std::string& v) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
  json::write_string(out, v);
}

}  // namespace

Result<std::unique_ptr<LiveView>> LiveView::start(const std::string& socket_path, const std::string& settings_path) {
  sockaddr_un a;
  if (!fill_address(socket_path, a)) return fail(Error("live view " + socket_path + ": path too long"));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sys_error("live view: socket", errno));
  struct stat st;
  // A socket left by an earlier run would make bind fail with EADDRINUSE. lstat does not follow
  // links, so a link or ordinary file at the path is left alone and bind fails on it.
  if (lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socket_path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sys_error("live view " + socket_path, e));
  }
  // The folder (the agent's runtime folder, checked when the run lock was taken) is private
  // already; the socket is made so too, and each peer is checked.
  if (chmod(socket_path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    unlink(socket_path.c_str());
    return fail(sys_error("live view " + socket_path, e));
  }
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    unlink(socket_path.c_str());
    return fail(sys_error("live view: eventfd", e));
  }
  std::unique_ptr<LiveView> v(new LiveView(fd, wake, socket_path, settings_path));
  try {
    v->thread_ = std::thread([p = v.get()] { p->serve(); });
  } catch (const std::system_error& e) {
    return fail(Error(std::string("live view: ") + e.what()));  // the destructor cleans up
  }
  return v;
}

LiveView::~LiveView() {
  if (thread_.joinable()) {
    // serve() does not read the eventfd, so it stays readable and also ends a rest inside
    // accept_or_back_off.
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
  }
  ::close(fd_);
  ::close(wake_);
  unlink(path_.c_str());
}

void LiveView::set_agent(Agent* agent) {
  // Waits for a snapshot in progress, so once set_agent(nullptr) returns the thread no longer uses
  // the old agent.
  MutexLock lk(mu_);
  agent_ = agent;
}

std::string LiveView::snapshot() {
  std::string out = "{";
  member(out, "pid", static_cast<int64_t>(getpid()));
  member(out, "settings", settings_);
  MutexLock lk(mu_);
  out += std::string(",\"connected\":") + (agent_ ? "true" : "false");
  std::vector<Agent::ServiceView> services;
  if (agent_) {
    wg::PeerStats st = agent_->node().peer_stats();
    member(out, "edge", agent_->edge_endpoint());
    member(out, "lastHandshake", st.last_handshake_unix);
    // Without a handshake the age is -1, since 0 would read as one made just now.
    int64_t age = st.last_handshake_unix ? static_cast<int64_t>(std::time(nullptr)) - st.last_handshake_unix : -1;
    member(out, "lastHandshakeAgeSeconds", age < -1 ? 0 : age);
    member(out, "tunnelBytesIn", st.rx_bytes);
    member(out, "tunnelBytesOut", st.tx_bytes);
    services = agent_->view();
  }
  out += ",\"services\":[";
  bool first = true;
  for (const auto& s : services) {
    // member() places commas only inside an object; those between array elements are placed here.
    if (!first) out += ',';
    first = false;
    out += '{';
    member(out, "id", s.spec.id);
    member(out, "protocol", s.spec.protocol);
    member(out, "tunnelPort", s.spec.tunnel_port);
    member(out, "localPort", s.spec.local_port);
    member(out, "local", s.spec.local_address());
    member(out, "connections", s.traffic.tcp.active);
    member(out, "connectionsTotal", s.traffic.tcp.total);
    member(out, "sessions", s.traffic.udp.active);
    member(out, "sessionsTotal", s.traffic.udp.total);
    member(out, "bytesIn", s.traffic.tcp.in + s.traffic.udp.in);
    member(out, "bytesOut", s.traffic.tcp.out + s.traffic.udp.out);
    member(out, "failedConnections", s.failed_dials);
    member(out, "failedDatagrams", s.failed_datagrams);
    member(out, "error", s.error);
    out += '}';
  }
  out += "]}";
  return out;
}

void LiveView::serve() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so waiting clients cannot delay the stop.
    if (fds[1].revents) return;
    int c = accept_or_back_off(fd_, wake_);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only the agent's own user and root get an answer; another peer is closed without a byte,
    // which fetch_live_view reports as no answer.
    bool allowed = getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                   (cred.uid == geteuid() || cred.uid == 0);
    if (allowed) {
      // A client that does not read cannot hold the agent's live view for long.
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string text = snapshot() + "\n";
      size_t off = 0;
      while (off < text.size()) {
        // MSG_NOSIGNAL turns a client that hung up into an EPIPE error instead of a SIGPIPE, whose
        // default action ends the process. A send that times out leaves the loop too.
        ssize_t n = send(c, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::close(c);
  }
}

Result<std::string> fetch_live_view(const std::string& socket_path) {
  sockaddr_un a;
  if (!fill_address(socket_path, a)) return fail(Error(socket_path + ": path too long"));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sys_error("socket", errno));
  // The limit applies to each read, not to the whole answer.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sys_error(socket_path, e));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(sys_error(socket_path, e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The check follows the append, so the text can pass 8 MiB (8388608 bytes) by at most one
    // 4096-byte read.
    if (text.size() > (8u << 20)) break;
  }
  ::close(fd);
  if (text.empty()) return fail(Error(socket_path + ": no answer"));
  return text;
}

}  // namespace harbrix::agent
