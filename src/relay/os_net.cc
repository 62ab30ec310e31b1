#include "relay/os_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/thread_annotations.h"

namespace harbrix::osnet {

namespace {

// A descriptor shared by the calls running on it. close() marks it closed and shuts the socket
// down, which wakes every blocked call; the number is given back to the kernel only by the last
// call to leave (or at once when none is running), so no call ever works on a reused number.
class SharedFd {
 public:
  // Takes over fd: from here on it is closed by this object alone.
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd() {
    // fd_ is -1 once close() or the last release has given the number back, so it is not closed
    // twice.
    if (fd_ >= 0) ::close(fd_);
  }
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  // One call's hold on the descriptor; fd() is -1 when the socket is already closed.
  class Use {
   public:
    explicit Use(SharedFd& s) : s_(s), fd_(s.acquire()) {}
    ~Use() {
      // A Use that got -1 raised no count, so it must not lower one.
      if (fd_ >= 0) s_.release();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    int fd() const { return fd_; }

   private:
    SharedFd& s_;
    int fd_;
  };

  // Needs no lock, so a call just back from the kernel can ask cheaply whether close() woke it.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // A hold as Use's, kept across calls: the descriptor (-1 when closed) until let_go().
  int hold() { return acquire(); }
  // Call it only after a hold() that returned a descriptor, once for each: it lowers the same
  // count that Use does.
  void let_go() { release(); }

  // True for the call that closed it.
  bool close() {
    int release_fd = -1;
    {
      MutexLock lk(mu_);
      if (closed_.load(std::memory_order_relaxed)) return false;
      // Set under the lock, so no new user can get in between this and the look at users_.
      closed_.store(true, std::memory_order_release);
      // With a reader blocked, users_ is 1: close() only shuts the socket down, the reader
      // returns, and its release brings the count to 0 and gives the number back. With no user,
      // the number is given back right here.
      if (users_ == 0) {
        release_fd = fd_;
        fd_ = -1;
      } else {
        // Wakes accept, recv, recvfrom and send blocked on it; their users release it.
        ::shutdown(fd_, SHUT_RDWR);
      }
    }
    if (release_fd >= 0) ::close(release_fd);
    return true;
  }

 private:
  int acquire() {
    MutexLock lk(mu_);
    if (closed_.load(std::memory_order_relaxed) || fd_ < 0) return -1;
    ++users_;
    return fd_;
  }
  void release() {
    int release_fd = -1;
    {
      MutexLock lk(mu_);
      // Reaching 0 on an open socket changes nothing; the descriptor stays for later calls.
      if (--users_ == 0 && closed_.load(std::memory_order_relaxed)) {
        release_fd = fd_;
        fd_ = -1;
      }
    }
    if (release_fd >= 0) ::close(release_fd);
  }

  Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  int users_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> closed_{false};
};

std::string errno_text(int e) { return std::strerror(e); }

// "read tcp 1.2.3.4:5->6.7.8.9:10: use of closed network connection"
Error closed_error(const char* op, const std::string& what) {
  return Error::wrap(std::string(op) + " " + what, net_closed());
}

Error op_error(const char* op, const std::string& what, int e) {
  if (e == ECONNREFUSED) return Error::wrap(std::string(op) + " " + what, connection_refused());
  return Error(std::string(op) + " " + what + ": " + errno_text(e));
}

// Storage large enough for either IP family, with the length the kernel expects for the address it
// holds.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// Any family other than IPv4 or IPv6 gives an Addr left as constructed.
Addr to_addr(const sockaddr* sa) {
  Addr a;
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    a.ip = buf;
    a.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.port = ntohs(in6->sin6_port);
    // A mapped address carries its IPv4 part in the last 4 of its 16 bytes, hence the offset of
    // 12.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // A dual-stack socket's IPv4 peer reads as plain IPv4.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      a.ip = buf;
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      a.ip = buf;
      // A link-local address means little without its interface, so the zone is kept in the text:
      // by name if the interface can be looked up, otherwise by number.
      if (in6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(in6->sin6_scope_id, name))
          a.ip += std::string("%") + name;
        else
          a.ip += "%" + std::to_string(in6->sin6_scope_id);
      }
    }
  }
  return a;
}

std::string strip_brackets(const std::string& host) {
  // The size test lets a lone bracket through unchanged; both brackets must be there to be
  // removed.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::string host_port(const std::string& host, uint16_t port) {
  std::string h = strip_brackets(host);
  // A colon marks an IPv6 address, which needs brackets to keep the port apart: fe80::1 with port
  // 80 gives [fe80::1]:80, while db gives db:80. Stripping first avoids doubled brackets.
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::to_string(port);
  return h + ":" + std::to_string(port);
}

// The addresses of host (an IP address or a name) for one socket type.
Result<std::vector<SockAddr>> resolve(const std::string& host_in, uint16_t port, int socktype) {
  std::string host = strip_brackets(host_in);
  // An empty host becomes the IPv4 wildcard, so a listener made without a host is an IPv4 socket.
  if (host.empty()) host = "0.0.0.0";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV;
  std::string service = std::to_string(port);
  addrinfo* res = nullptr;
  // The first try accepts only a literal address and so needs no name lookup. EAI_NONAME, the
  // answer for other text, leads to a second try with the flag cleared.
  hints.ai_flags |= AI_NUMERICHOST;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == EAI_NONAME) {
    hints.ai_flags &= ~AI_NUMERICHOST;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno, not in the resolver's own code.
    std::string why = rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc);
    return fail(Error("lookup " + host + ": " + why));
  }
  std::vector<SockAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr s;
    // Copied out, because the resolver's list is freed below.
    std::memcpy(&s.ss, ai->ai_addr, ai->ai_addrlen);
    s.len = ai->ai_addrlen;
    out.push_back(s);
  }
  freeaddrinfo(res);
  // Some callers take front() without a test, so success has to mean at least one address.
  if (out.empty()) return fail(Error("lookup " + host + ": no address"));
  return out;
}

// A datagram's destination in the socket's own family (IPv4 peers of an IPv6 socket mapped).
Result<SockAddr> dest_addr(const Addr& to, int family) {
  SockAddr s;
  in_addr v4{};
  in6_addr v6{};
  // IPv4 text is tried first for both families. On an IPv6 socket it becomes ten zero bytes, two
  // of 0xff and the 4 address bytes; the zeros come from the initialised storage.
  if (inet_pton(AF_INET, to.ip.c_str(), &v4) == 1) {
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&s.ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(to.port);
      in->sin_addr = v4;
      s.len = sizeof(sockaddr_in);
      return s;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(to.port);
    in6->sin6_addr.s6_addr[10] = 0xff;
    in6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6->sin6_addr.s6_addr[12], &v4, 4);
    s.len = sizeof(sockaddr_in6);
    return s;
  }
  // IPv6 text has no form on an IPv4 socket and falls through to the error.
  if (family == AF_INET6) {
    // Whatever this call rejects, a host name included, goes on to the resolver and may wait for a
    // lookup.
    if (inet_pton(AF_INET6, to.ip.c_str(), &v6) == 1) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(to.port);
      in6->sin6_addr = v6;
      s.len = sizeof(sockaddr_in6);
      return s;
    }
    // Zoned addresses (fe80::1%eth0) go through the resolver.
    auto r = resolve(to.ip, to.port, SOCK_DGRAM);
    if (r) {
      for (auto& a : *r)
        if (a.family() == AF_INET6) return a;
    }
  }
  return fail(Error("address " + quote(to.ip) + " unusable on this socket"));
}

Addr sock_name(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // A socket whose connect is still in progress has no peer name yet, so asking for one ends here
  // with an empty Addr.
  if (rc != 0) return {};
  return to_addr(reinterpret_cast<sockaddr*>(&ss));
}

// recv(2), again while a signal interrupts it.
ssize_t recv_retry(int fd, void* buf, size_t n, int flags) {
  ssize_t r;
  do r = ::recv(fd, buf, n, flags);
  while (r < 0 && errno == EINTR);
  return r;
}

void set_nodelay(int fd) {
  int one = 1;
  // Turns off Nagle's algorithm, so a small write need not wait for the acknowledgement of earlier
  // data. The result is ignored: without the option the connection is slower, not broken.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---------------------------------------------------------------------------------------------

class TcpConn final : public StreamConn {
 public:
  // The names are read once, here, so error texts and the address getters still work after the
  // descriptor is gone.
  explicit TcpConn(int fd) : fd_(fd), local_(sock_name(fd, false)), remote_(sock_name(fd, true)) {
    what_ = "tcp " + local_.string() + "->" + remote_.string();
  }

  Result<size_t> read(void* buf, size_t n) override {
    SharedFd::Use u(fd_);
    if (u.fd() < 0) return fail(closed_error("read", what_));
    ssize_t r = recv_retry(u.fd(), buf, n, 0);
    int e = errno;
    // Data that was received is returned even if close() has been called meanwhile.
    if (r > 0) return static_cast<size_t>(r);
    // recv gives 0 both when the peer ended its stream and when close() shut the socket down. Only
    // this test tells them apart, so it has to come before the one for 0.
    if (fd_.closed()) return fail(closed_error("read", what_));
    if (r == 0) {
      // Asking for no bytes also gives 0, which says nothing about the end of the stream.
      if (n == 0) return size_t{0};
      return fail(end_of_stream());
    }
    return fail(op_error("read", what_, e));
  }

  // Goes on until all n bytes are taken or an error comes, and reports the bytes taken before the
  // error: if the kernel takes 6 of 10 and then fails, the result is 6 with that error.
  WriteResult write(const void* buf, size_t n) override {
    SharedFd::Use u(fd_);
    if (u.fd() < 0) return {0, closed_error("write", what_)};
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      // Without MSG_NOSIGNAL, writing to a connection that is gone would raise SIGPIPE, which ends
      // the process by default.
      ssize_t r = ::send(u.fd(), p + done, n - done, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        if (fd_.closed()) return {done, closed_error("write", what_)};
        return {done, op_error("write", what_, e)};
      }
      done += static_cast<size_t>(r);
    }
    return {done, {}};
  }

  Error close_write() override {
    SharedFd::Use u(fd_);
    if (u.fd() < 0) return closed_error("close", what_);
    // Ends only the sending side: the peer reads end of stream while reads here go on. The
    // descriptor still needs close().
    if (::shutdown(u.fd(), SHUT_WR) != 0) return op_error("close", what_, errno);
    return {};
  }

  Error close() override {
    if (!fd_.close()) return closed_error("close", what_);
    return {};
  }

  // With a zero linger time the kernel answers the close with a reset. A call still running
  // on the socket is woken by close() as usual; the reset goes when it has left.
  Error abort() override {
    {
      // This hold must end before close() below. Were it still counted, close() would shut the
      // socket down first, which sends an ordinary FIN.
      SharedFd::Use u(fd_);
      if (u.fd() < 0) return closed_error("close", what_);
      linger l{1, 0};
      setsockopt(u.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    return close();
  }

  Addr remote_addr() const override { return remote_; }
  Addr local_addr() const override { return local_; }

  Result<size_t> read_some(void* buf, size_t n) override {
    SharedFd::Use u(fd_);
    if (u.fd() < 0) return fail(closed_error("read", what_));
    ssize_t r = recv_retry(u.fd(), buf, n, MSG_DONTWAIT);
    int e = errno;
    if (r > 0) return static_cast<size_t>(r);
    if (fd_.closed()) return fail(closed_error("read", what_));
    if (r == 0) return n == 0 ? Result<size_t>(size_t{0}) : fail(end_of_stream());
    if (e == EAGAIN || e == EWOULDBLOCK) return fail(would_block());
    // Only opening() clears the connecting mark, so until it has seen the connect finish, a
    // failure is named as the dial's.
    return fail(op_error(opened() ? "read" : "dial", what_, e));
  }

  // May take fewer than n bytes, leaving the rest to the caller; a full send buffer gives
  // would_block.
  Result<size_t> write_some(const void* buf, size_t n) override {
    SharedFd::Use u(fd_);
    if (u.fd() < 0) return fail(closed_error("write", what_));
    ssize_t r;
    do r = ::send(u.fd(), buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    int e = errno;
    if (r >= 0) return static_cast<size_t>(r);
    if (fd_.closed()) return fail(closed_error("write", what_));
    if (e == EAGAIN || e == EWOULDBLOCK) return fail(would_block());
    return fail(op_error(opened() ? "write" : "dial", what_, e));
  }

  // A hold that returned a descriptor must be matched by release_fd(). Until then close() shuts
  // the socket down but does not give its number back.
  int hold_fd() override { return fd_.hold(); }
  void release_fd() override { fd_.let_go(); }

  bool opening() const override {
    // Once the connect is seen to be over, later calls stop at this load and ask the kernel
    // nothing.
    if (!connecting_.load(std::memory_order_acquire)) return false;
    // Taking a hold changes the use count, which this const method could not do otherwise.
    SharedFd::Use u(const_cast<SharedFd&>(fd_));
    if (u.fd() < 0) return false;
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(u.fd(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
    // Leaving SYN_SENT does not prove success: a refused connect leaves it too, so false means
    // only that the wait is over.
    if (ti.tcpi_state == TCP_SYN_SENT) return true;
    connecting_.store(false, std::memory_order_release);
    return false;
  }

  // Made by open_tcp: the connect may still be in progress; the names come when it is done.
  void set_connecting(const std::string& what, const Addr& remote) {
    // The two names set below are plain fields without a lock, so this has to run before another
    // thread can use the connection.
    connecting_.store(true, std::memory_order_release);
    what_ = what;
    remote_ = remote;
  }

 private:
  bool opened() const { return !connecting_.load(std::memory_order_acquire); }

  SharedFd fd_;
  Addr local_, remote_;
  std::string what_;
  mutable std::atomic<bool> connecting_{false};
};

class TcpListener final : public StreamListener {
 public:
  explicit TcpListener(int fd) : fd_(fd), local_(sock_name(fd, false)) {
    what_ = "tcp " + local_.string();
  }

  Result<std::unique_ptr<StreamConn>> accept() override {
    SharedFd::Use u(fd_);
    if (u.fd() < 0) return fail(closed_error("accept", what_));
    for (;;) {
      // SOCK_CLOEXEC marks the descriptor as it is made, so a program started by another thread at
      // that moment cannot inherit it. No peer address is asked for, as TcpConn reads it itself.
      int c = ::accept4(u.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        set_nodelay(c);
        return std::make_unique<TcpConn>(c);
      }
      int e = errno;
      if (fd_.closed()) return fail(closed_error("accept", what_));
      // A connection reset while it waited in the queue is not the listener's failure.
      if (e == EINTR || e == ECONNABORTED) continue;
      return fail(op_error("accept", what_, e));
    }
  }

  Error close() override {
    if (!fd_.close()) return closed_error("close", what_);
    return {};
  }

  Addr local_addr() const override { return local_; }

 private:
  SharedFd fd_;
  Addr local_;
  std::string what_;
};

class UdpSocket final : public PacketConn {
 public:
  // The family is kept because write_to must put each destination in the socket's own form.
  UdpSocket(int fd, int family) : fd_(fd), family_(family), local_(sock_name(fd, false)) {
    what_ = "udp " + local_.string();
  }

  // One call takes one datagram; if it is longer than n, the bytes beyond n are lost.
  Result<std::pair<size_t, Addr>> read_from(void* buf, size_t n) override {
    SharedFd::Use u(fd_);
    if (u.fd() < 0) return fail(closed_error("read", what_));
    sockaddr_storage ss{};
    socklen_t len;
    ssize_t r;
    do {
      // recvfrom overwrites len with the size of the sender's address, so it is set again for
      // every try.
      len = sizeof ss;
      r = ::recvfrom(u.fd(), buf, n, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    } while (r < 0 && errno == EINTR);
    int e = errno;
    // A shutdown wakes recvfrom with 0 bytes and no sender; an empty datagram has one.
    if (fd_.closed()) return fail(closed_error("read", what_));
    if (r < 0) return fail(op_error("read", what_, e));
    return std::pair<size_t, Addr>{static_cast<size_t>(r),
                                   to_addr(reinterpret_cast<sockaddr*>(&ss))};
  }

  Result<size_t> write_to(const void* buf, size_t n, const Addr& to) override {
    // Done before the hold is taken, so a slow lookup does not delay giving back a descriptor
    // closed meanwhile.
    auto dest = dest_addr(to, family_);
    if (!dest) return fail(Error::wrap("write " + what_, dest.error()));
    SharedFd::Use u(fd_);
    if (u.fd() < 0) return fail(closed_error("write", what_));
    ssize_t r;
    do r = ::sendto(u.fd(), buf, n, MSG_NOSIGNAL, dest->sa(), dest->len);
    while (r < 0 && errno == EINTR);
    int e = errno;
    if (r < 0) {
      if (fd_.closed()) return fail(closed_error("write", what_));
      return fail(op_error("write", what_ + "->" + to.string(), e));
    }
    return static_cast<size_t>(r);
  }

  Error close() override {
    if (!fd_.close()) return closed_error("close", what_);
    return {};
  }

  Addr local_addr() const override { return local_; }

 private:
  SharedFd fd_;
  int family_;
  Addr local_;
  std::string what_;
};

class UdpConn final : public DatagramConn {
 public:
  explicit UdpConn(int fd) : fd_(fd), local_(sock_name(fd, false)), remote_(sock_name(fd, true)) {
    what_ = "udp " + local_.string() + "->" + remote_.string();
  }

  Result<size_t> read(void* buf, size_t n) override {
    SharedFd::Use u(fd_);
    if (u.fd() < 0) return fail(closed_error("read", what_));
    ssize_t r = recv_retry(u.fd(), buf, n, 0);
    int e = errno;
    // Asked before r is looked at, unlike in TcpConn: the 0 from a shutdown would otherwise pass
    // for an empty datagram.
    if (fd_.closed()) return fail(closed_error("read", what_));
    if (r < 0) return fail(op_error("read", what_, e));
    return static_cast<size_t>(r);
  }

  Result<size_t> write(const void* buf, size_t n) override {
    SharedFd::Use u(fd_);
    if (u.fd() < 0) return fail(closed_error("write", what_));
    ssize_t r;
    do r = ::send(u.fd(), buf, n, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    int e = errno;
    // The error may belong to an earlier datagram: on a connected UDP socket the kernel reports a
    // refused port on a later call.
    if (r < 0) {
      if (fd_.closed()) return fail(closed_error("write", what_));
      return fail(op_error("write", what_, e));
    }
    return static_cast<size_t>(r);
  }

  Error close() override {
    if (!fd_.close()) return closed_error("close", what_);
    return {};
  }

  Addr local_addr() const override { return local_; }
  Addr remote_addr() const override { return remote_; }

  Result<size_t> read_some(void* buf, size_t n) override {
    SharedFd::Use u(fd_);
    if (u.fd() < 0) return fail(closed_error("read", what_));
    ssize_t r = recv_retry(u.fd(), buf, n, MSG_DONTWAIT);
    int e = errno;
    if (fd_.closed()) return fail(closed_error("read", what_));
    // 0 is a result here, an empty datagram, not an end of stream.
    if (r >= 0) return static_cast<size_t>(r);
    if (e == EAGAIN || e == EWOULDBLOCK) return fail(would_block());
    return fail(op_error("read", what_, e));
  }
  int hold_fd() override { return fd_.hold(); }
  void release_fd() override { fd_.let_go(); }

 private:
  SharedFd fd_;
  Addr local_, remote_;
  std::string what_;
};

// Milliseconds until t for poll(), rounded up so the wait never ends early.
int poll_timeout(std::optional<Clock::time_point> deadline) {
  // poll takes -1 as no time limit.
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // 1.2 ms left gives 2. The cap of 1,000,000 ms keeps the value within int; when it cuts a wait
  // short, connect_one finds no event and polls again.
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// A non-blocking socket connecting to a: its descriptor and whether the connect is still in
// progress.
struct Connecting {
  // Belongs to whoever receives the struct, who must close it or pass it on.
  int fd;
  bool in_progress;
};
Result<Connecting> start_connect(const SockAddr& a, const std::string& what) {
  // Non-blocking, so that connect returns at once with EINPROGRESS in place of waiting for the
  // peer.
  int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(op_error("dial", what + ": socket", errno));
  int rc;
  do rc = ::connect(fd, a.sa(), a.len);
  while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno != EINPROGRESS) {
    // Saved first, because ::close may change errno.
    int e = errno;
    ::close(fd);
    return fail(op_error("dial", what + ": connect", e));
  }
  // A negative rc can only be EINPROGRESS at this point; 0 means the connection was made at once.
  return Connecting{fd, rc < 0};
}

// Connects to one address, giving up when ctx ends.
Result<std::unique_ptr<StreamConn>> connect_one(const Context& ctx, const SockAddr& a,
                                                const std::string& what) {
  auto started = start_connect(a, what);
  if (!started) return fail(started.error());
  const int fd = started->fd;
  if (started->in_progress) {
    // Wait for the connection or the end of the context, whichever is first.
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
      int e = errno;
      ::close(fd);
      return fail(op_error("dial", what, e));
    }
    Error err;
    {
      // The registration lives in this block only, which ends before efd is closed. A callback
      // running later could write to a number already given to something else.
      auto reg = ctx.on_done([efd] {
        uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(efd, &one, sizeof one);
      });
      auto deadline = ctx.deadline();
      for (;;) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {efd, POLLIN, 0}};
        int r = ::poll(p, 2, poll_timeout(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          err = op_error("dial", what, errno);
          break;
        }
        // The context is asked before the socket, so when both are ready the dial reports the
        // context's end and the new connection is dropped.
        if (Error why = ctx.err()) {
          err = errorf("dial %s: %w", what, why);
          break;
        }
        // The wait ended without news from the socket and the context has no error, so it starts
        // again.
        if (p[0].revents == 0) continue;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // poll wakes for a made and for a failed connection alike; SO_ERROR tells them apart, with
        // 0 for success.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) err = op_error("dial", what + ": connect", soerr);
        break;
      }
    }
    ::close(efd);
    if (err) {
      ::close(fd);
      return fail(err);
    }
  }
  int flags = fcntl(fd, F_GETFL);
  // Back to blocking mode, which TcpConn's read and write rely on to wait.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_nodelay(fd);
  return std::make_unique<TcpConn>(fd);
}

}  // namespace

Result<std::unique_ptr<StreamConn>> open_tcp(const std::string& host, uint16_t port) {
  std::string what = "tcp " + host_port(host, port);
  auto addrs = resolve(host, port, SOCK_STREAM);
  if (!addrs) return fail(Error::wrap("dial " + what, addrs.error()));
  // Only the first address is tried. The connect is not waited for, though the lookup before it
  // may take time.
  const SockAddr& a = addrs->front();
  auto started = start_connect(a, what);
  if (!started) return fail(started.error());
  const int fd = started->fd;
  // The blocking calls stay blocking; the loop's calls say MSG_DONTWAIT themselves.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_nodelay(fd);
  auto c = std::make_unique<TcpConn>(fd);
  // The constructor could not read a peer name yet, so the address asked for takes its place
  // before the connection is handed out.
  if (started->in_progress) c->set_connecting(what, to_addr(a.sa()));
  return std::unique_ptr<StreamConn>(std::move(c));
}

Result<std::unique_ptr<StreamListener>> listen_tcp(const std::string& host, uint16_t port,
                                                   int backlog) {
  std::string what = "tcp " + host_port(host.empty() ? "0.0.0.0" : host, port);
  auto addrs = resolve(host, port, SOCK_STREAM);
  if (!addrs) return fail(Error::wrap("listen " + what, addrs.error()));
  const SockAddr& a = addrs->front();
  int fd = ::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(op_error("listen", what + ": socket", errno));
  int one = 1;
  // Lets the port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // listen runs only if bind succeeded, so errno belongs to whichever call failed.
  if (::bind(fd, a.sa(), a.len) != 0 || ::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return fail(op_error("listen", what, e));
  }
  return std::make_unique<TcpListener>(fd);
}

Result<std::unique_ptr<PacketConn>> listen_udp(const std::string& host, uint16_t port) {
  std::string what = "udp " + host_port(host.empty() ? "0.0.0.0" : host, port);
  auto addrs = resolve(host, port, SOCK_DGRAM);
  if (!addrs) return fail(Error::wrap("listen " + what, addrs.error()));
  const SockAddr& a = addrs->front();
  int fd = ::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(op_error("listen", what + ": socket", errno));
  if (::bind(fd, a.sa(), a.len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(op_error("listen", what, e));
  }
  // The name is read after the bind, so with port 0 local_addr() gives the port the kernel chose.
  return std::make_unique<UdpSocket>(fd, a.family());
}

Result<std::unique_ptr<StreamConn>> dial_tcp(const Context& ctx, const std::string& host,
                                             uint16_t port) {
  std::string what = host_port(host, port);
  // Asked before the lookup, which does not watch the context.
  if (Error why = ctx.err()) return fail(errorf("dial tcp %s: %w", what, why));
  auto addrs = resolve(host, port, SOCK_STREAM);
  if (!addrs) return fail(Error::wrap("dial tcp " + what, addrs.error()));
  Error first;
  // If the first of three addresses refuses and the second accepts, the third is never tried. If
  // all fail, the first one's error is returned.
  for (const auto& a : *addrs) {
    auto c = connect_one(ctx, a, "tcp " + what);
    if (c) return c;
    if (!first) first = c.error();
    // An ended context would fail the remaining addresses as well.
    if (ctx.done()) break;
  }
  return fail(first);
}

Result<std::unique_ptr<DatagramConn>> dial_udp(const std::string& host, uint16_t port) {
  std::string what = "udp " + host_port(host, port);
  auto addrs = resolve(host, port, SOCK_DGRAM);
  if (!addrs) return fail(Error::wrap("dial " + what, addrs.error()));
  Error first;
  for (const auto& a : *addrs) {
    int fd = ::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(op_error("dial", what + ": socket", errno));
    // Connecting a UDP socket sends nothing: it fixes the peer and picks the local address.
    // Success does not show that anyone is listening.
    if (::connect(fd, a.sa(), a.len) == 0) return std::make_unique<UdpConn>(fd);
    // The error is built before ::close, while errno still belongs to connect.
    if (!first) first = op_error("dial", what + ": connect", errno);
    ::close(fd);
  }
  return fail(first);
}

}  // namespace harbrix::osnet
