/*
 * Supplies the device's surroundings: the system clock, a prefixing logger, conversion of
 * endpoints and prefixes between text, socket addresses and internal form, and a UDP transport for
 * Linux. The transport opens an IPv4 and, where the host has it, an IPv6 socket on the same port
 * and runs one receive thread for each. Incoming datagrams are read in batches, split if the
 * kernel merged them, and handed to the callback given to open(). Outgoing ones are grouped into
 * as few system calls as possible, with a fallback when segmentation is refused. close() wakes and
 * joins the threads before it closes the descriptors, after which open() may be called again.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "base/text.h"
#include "wg/device/allowed_ips.h"
#include "wg/device/interfaces.h"

namespace harbrix::wg {

namespace {
class SystemClock : public Clock {
 public:
  // Monotonic, so intervals and timeouts are not upset when the wall clock is set. The value has
  // no meaning as a date; unix_ns() serves for that.
  int64_t now_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t unix_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// A colon anywhere selects IPv6. The copy is needed because inet_pton wants a terminated string,
// and the length cap keeps it small. An IPv4 address fills the first four bytes of `out` and the
// rest stay zero.
bool parse_ip(std::string_view s, int& family, std::array<uint8_t, 16>& out) {
  if (s.empty() || s.size() > 64) return false;
  std::string str(s);
  out.fill(0);
  if (str.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, str.c_str(), out.data()) != 1) return false;
    family = 4;
    return true;
  }
  if (inet_pton(AF_INET6, str.c_str(), out.data()) != 1) return false;
  family = 6;
  return true;
}

std::string ip_text(int family, const std::array<uint8_t, 16>& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}
}  // namespace

// One shared instance, created on first use; initialisation of a function-local static is
// thread-safe.
std::shared_ptr<Clock> system_clock() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

Logger make_logger(LogFn errorf) {
  Logger l;
  if (errorf) l.errorf = [fn = std::move(errorf)](const std::string& m) { fn("wireguard: " + m); };
  return l;
}

// Accepts host:port for IPv4 and [host]:port for IPv6, with literal addresses only, so no name is
// ever looked up. Anything else yields nullopt.
std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    // The bounds test comes before the read of the character after the bracket. A text ending in
    // "]:" passes here with an empty port, which is refused further down.
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // An address with a zone suffix is refused, since Endpoint::parse keeps only address and port.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // v6 needs brackets
  }
  Endpoint e;
  if (!parse_ip(host, e.family, e.addr)) return std::nullopt;
  if (e.family == 6 && text[0] != '[') return std::nullopt;
  // Brackets are reserved for IPv6, so an IPv4 address inside them is refused.
  if (e.family == 4 && text[0] == '[') return std::nullopt;
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return std::nullopt;
  e.port = uint16_t(p);
  return e;
}

// Reads an address the kernel filled in. A family other than IPv4 or IPv6 gives a default
// Endpoint.
Endpoint Endpoint::from_sockaddr(const sockaddr* sa) {
  Endpoint e;
  if (sa->sa_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    e.family = 4;
    std::memcpy(e.addr.data(), &s->sin_addr, 4);
    e.port = ntohs(s->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    const uint8_t* a = s->sin6_addr.s6_addr;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address mapped into IPv6 (ten zero bytes, two 0xff, then the four address bytes) is
    // stored as plain IPv4, so one sender has one form and replies go out through the IPv4 socket.
    if (std::memcmp(a, mapped, 12) == 0) {
      e.family = 4;
      std::memcpy(e.addr.data(), a + 12, 4);
    } else {
      e.family = 6;
      std::memcpy(e.addr.data(), a, 16);
    }
    e.port = ntohs(s->sin6_port);
  }
  return e;
}

// Fills `ss` and returns the length to pass to the socket call, or 0 when the endpoint has no
// family. Clearing it first also zeroes the IPv6 flow label and scope.
unsigned Endpoint::to_sockaddr(sockaddr_storage& ss) const {
  std::memset(&ss, 0, sizeof ss);
  if (family == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    std::memcpy(&s->sin_addr, addr.data(), 4);
    s->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  if (family == 6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    std::memcpy(&s->sin6_addr, addr.data(), 16);
    s->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// Empty for an endpoint without a family. Otherwise the result is in the form that parse() reads
// back.
std::string Endpoint::string() const {
  if (family == 0) return "";
  std::string ip = ip_text(family, addr);
  if (family == 6) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// Needs an explicit "/bits" part; a bare address is refused.
std::optional<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Prefix p;
  if (!parse_ip(text.substr(0, slash), p.family, p.addr)) return std::nullopt;
  std::string_view b = text.substr(slash + 1);
  int bits = 0;
  auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (b.empty() || ec != std::errc() || ptr != b.data() + b.size()) return std::nullopt;
  // from_chars accepts a minus sign for an int, hence the lower bound.
  if (bits < 0 || bits > (p.family == 4 ? 32 : 128)) return std::nullopt;
  p.bits = bits;
  for (int i = 0; i < 16; i++) {
    // Clears the host bits so that every spelling of a network becomes the same value. For /20,
    // bytes 0 and 1 keep 8 bits (mask 0xff), byte 2 keeps 4 (0xff00 >> 4, cut to 0xf0), and for
    // byte 3 the clamp turns -4 into 0, which gives mask 0x00.
    int keep = std::clamp(bits - 8 * i, 0, 8);
    p.addr[i] &= uint8_t(0xff00 >> keep);
  }
  return p;
}

std::string Prefix::string() const { return ip_text(family, addr) + "/" + std::to_string(bits); }

// ---- The standard UDP transport ----

namespace {

constexpr int kBatch = 64;
// Buffer size for plain reads; a longer datagram is truncated by the kernel and then dropped by
// receive_loop.
constexpr size_t kBufSize = 4096;
// Reads with coalescing: fewer, larger buffers (a coalesced read is at most 64 KiB).
constexpr int kCoalescedBatch = 16;
constexpr size_t kCoalescedBufSize = 65536;
// One segmented send: at most 64 segments (the kernel's limit) and one UDP datagram's worth of
// bytes, IPv6 header included.
constexpr size_t kMaxSegments = 64;
// Comes to 65487 bytes.
constexpr size_t kMaxSegmentedBytes = 65535 - 40 - 8;
// Shared by all messages of one sendmmsg call, so a call can end before kBatch messages are
// reached.
constexpr size_t kMaxIov = 256;

// Errors with which the kernel refuses a segmented send it cannot do here (no checksum offload
// on the route's device, a segment larger than the path MTU, a kernel without it).
bool segmenting_refused(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// `mu_` covers opening, closing and the mark, while `fd_mu_` only keeps descriptors alive during
// sends. send() never takes `mu_`, so senders do not block each other.
class UdpBind : public Bind {
 public:
  explicit UdpBind(UdpBindOptions o) : opt_(std::move(o)) {
    if (!opt_.counters) opt_.counters = std::make_shared<UdpBindCounters>();
    fail_next_segmented_ = opt_.fail_first_segmented_send;
  }
  // The threads must be joined before their std::thread objects are destroyed, which would
  // otherwise end the process.
  ~UdpBind() override { close(); }

  // Returns the port actually bound. A missing IPv6 stack is tolerated, but a failure of the IPv4
  // socket is final.
  Result<uint16_t> open(uint16_t port, DatagramBatchFn receive) override {
    MutexLock lock(mu_);
    if (open_) return fail(Error("transport already open"));
    Error last;
    // With port 0 the OS picks the IPv4 port; IPv6 must then get the same one, which can be
    // taken: try a few times.
    for (int attempt = 0; attempt < 8; attempt++) {
      int fd4 = -1, fd6 = -1;
      uint16_t p = port;
      // `p` is both request and result: if it goes in as 0 it comes back as the port the OS chose,
      // and the IPv6 socket then asks for that same number.
      Error e = open_socket(AF_INET, p, fd4);
      if (e) return fail(e);
      Error e6 = open_socket(AF_INET6, p, fd6);
      if (e6 && fd6 == -2) {  // no IPv6 on this host
        fd6 = -1;
      } else if (e6) {
        ::close(fd4);
        last = e6;
        if (port != 0) return fail(e6);
        continue;
      }
      fd4_ = fd4;
      fd6_ = fd6;
      port_ = p;
      segment4_ = opt_.segment_sends && can_segment(fd4);
      segment6_ = opt_.segment_sends && fd6 >= 0 && can_segment(fd6);
      bool coalesce4 = opt_.coalesce_receives && enable_coalescing(fd4);
      bool coalesce6 = opt_.coalesce_receives && fd6 >= 0 && enable_coalescing(fd6);
      // close() writes to this once and nothing reads it back, so it stays readable and wakes both
      // receive threads.
      wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      // Set before the threads start, because receive_loop reads it without a lock.
      receive_ = std::move(receive);
      open_ = true;
      // Best effort, as the device's own set_mark after open: unmarked sockets still work.
      if (mark_) (void)set_mark_locked(mark_);
      threads_.emplace_back([this, fd = fd4_.load(), coalesce4] { receive_loop(fd, coalesce4); });
      if (fd6_ >= 0)
        threads_.emplace_back([this, fd = fd6_.load(), coalesce6] { receive_loop(fd, coalesce6); });
      return port_;
    }
    // Reached only with port 0, after every attempt lost the race for the IPv6 port.
    return fail(last);
  }

  // Returns once the kernel has taken every datagram, or at the first error that is not retried;
  // datagrams before that point may already have been sent. Calls may run in parallel.
  Error send(std::span<const Bytes> datagrams, const Endpoint& to) override {
    // Held through the system calls so close() cannot close (and the OS reuse) the descriptor.
    ReaderLock fd_lock(fd_mu_);
    int fd = to.family == 4 ? fd4_.load() : fd6_.load();
    if (fd < 0) return Error(to.family == 0 ? "no endpoint" : "transport not open for address family");
    std::atomic<bool>& segmenting = to.family == 4 ? segment4_ : segment6_;
    UdpBindCounters& c = *opt_.counters;
    sockaddr_storage ss;
    unsigned sl = to.to_sockaddr(ss);
    mmsghdr msgs[kBatch];
    iovec iov[kMaxIov];
    size_t counts[kBatch];
    alignas(cmsghdr) uint8_t control[kBatch][CMSG_SPACE(sizeof(uint16_t))];
    // Counts datagrams the kernel has accepted. Each round builds its messages anew from here, so
    // retrying is just another pass.
    size_t done = 0;
    while (done < datagrams.size()) {
      // Up to kBatch messages; with segmenting, each run of equal sizes (the last of a run may be
      // shorter) is one message.
      const bool segment = segmenting.load(std::memory_order_relaxed);
      int n = 0;
      size_t used = 0;
      // With segmenting, sizes 1400, 1400, 600, 1400 become two messages: the first three
      // datagrams as one run that the 600 ends, then the last alone. A larger datagram starts a
      // new run, since the kernel cuts at one fixed size.
      for (size_t i = done; i < datagrams.size() && n < kBatch && used < kMaxIov;) {
        size_t first = i;
        size_t seg = datagrams[i].size(), bytes = seg;
        i++;
        if (segment && seg > 0) {
          size_t limit = std::min(kMaxSegments, kMaxIov - used);
          while (i < datagrams.size() && i - first < limit) {
            size_t sz = datagrams[i].size();
            // An empty datagram would vanish inside a joined buffer, so it always travels as its
            // own message.
            if (sz == 0 || sz > seg || bytes + sz > kMaxSegmentedBytes) break;
            bytes += sz;
            i++;
            if (sz < seg) break;  // a shorter one ends the run
          }
        }
        size_t count = i - first;
        mmsghdr& m = msgs[n];
        std::memset(&m, 0, sizeof m);
        m.msg_hdr.msg_name = &ss;
        m.msg_hdr.msg_namelen = sl;
        m.msg_hdr.msg_iov = &iov[used];
        m.msg_hdr.msg_iovlen = count;
        for (size_t k = 0; k < count; k++) {
          // The cast only satisfies the iovec type; sending does not write to the data.
          iov[used + k].iov_base = const_cast<uint8_t*>(datagrams[first + k].data());
          iov[used + k].iov_len = datagrams[first + k].size();
        }
        // A lone datagram carries no control message and is an ordinary send, which works without
        // kernel segmentation.
        if (count > 1) {
          m.msg_hdr.msg_control = control[n];
          m.msg_hdr.msg_controllen = sizeof control[n];
          cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
          cm->cmsg_level = SOL_UDP;
          cm->cmsg_type = UDP_SEGMENT;
          cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          // Fits 16 bits, because a run of two or more stays within kMaxSegmentedBytes.
          uint16_t size = uint16_t(seg);
          std::memcpy(CMSG_DATA(cm), &size, sizeof size);
        }
        counts[n] = count;
        used += count;
        n++;
      }
      int r;
      if (segment && fail_next_segmented_.load(std::memory_order_relaxed)) {
        // Test hook: the first segmented message is refused as without checksum offload.
        int k = 0;
        while (k < n && counts[k] == 1) k++;
        if (k == 0 && n > 0 && counts[0] > 1) {
          fail_next_segmented_ = false;
          r = -1;
          errno = EIO;
        } else {
          // Sends just the plain messages ahead of the first segmented one, which then heads the
          // next round and gets the simulated refusal.
          r = sendmmsg(fd, msgs, unsigned(k < n ? k : n), 0);
        }
      } else {
        r = sendmmsg(fd, msgs, unsigned(n), 0);
      }
      c.send_calls.fetch_add(1, std::memory_order_relaxed);
      if (r < 0) {
        int err = errno;
        if (err == EINTR) continue;
        // The socket is non-blocking, so a full queue shows up here. Wait up to 10 ms for room and
        // try the same datagrams again.
        if (err == EAGAIN || err == ENOBUFS) {
          pollfd pfd{fd, POLLOUT, 0};
          ::poll(&pfd, 1, 10);
          continue;
        }
        // sendmmsg returns -1 only if its first message failed, so counts[0] tells whether the
        // refused one was segmented. A failure further on shows as a short count, and that message
        // comes first in the next round.
        if (segment && counts[0] > 1 && segmenting_refused(err)) {
          // Not for this socket: everything from here on goes unsegmented, quietly.
          if (segmenting.exchange(false)) c.gso_fallbacks.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        return Error(std::string("send: ") + std::strerror(err));
      }
      // The kernel may take only some of the messages. With counts of 3, 1 and 2 and r = 2, `done`
      // moves on by 4.
      for (int k = 0; k < r; k++) {
        done += counts[k];
        c.datagrams_sent.fetch_add(counts[k], std::memory_order_relaxed);
        if (counts[k] > 1) c.segmented_sends.fetch_add(1, std::memory_order_relaxed);
      }
    }
    return {};
  }

  // The mark is remembered even while closed, and open() then applies it.
  Error set_mark(uint32_t mark) override {
    MutexLock lock(mu_);
    mark_ = mark;
    if (!open_) return {};
    return set_mark_locked(mark);
  }

  // Does nothing when not open. It must not be called from the receive callback, as the receive
  // thread would then be joining itself.
  void close() override {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      if (!open_) return;
      open_ = false;
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      // Taking the threads out lets them be joined without `mu_`, so a callback that needs this
      // lock can still finish.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    MutexLock lock(mu_);
    // Waits for sends in progress; later ones find -1 and return an error instead of using a
    // descriptor number that may have been reused.
    WriterLock fd_lock(fd_mu_);
    int f4 = fd4_.exchange(-1), f6 = fd6_.exchange(-1);
    if (f4 >= 0) ::close(f4);
    if (f6 >= 0) ::close(f6);
    ::close(wake_);
    wake_ = -1;
    receive_ = nullptr;
  }

 private:
  // The caller holds `mu_`. Stops at the first failure, so the IPv4 socket may be marked when the
  // IPv6 one is not.
  Error set_mark_locked(uint32_t mark) {
    for (int fd : {fd4_.load(), fd6_.load()}) {
      if (fd < 0) continue;
      if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return Error(std::string("set fwmark: ") + std::strerror(errno));
    }
    return {};
  }

  // fd = -2 with an error when the family is not supported at all.
  static Error open_socket(int family, uint16_t& port, int& fd) {
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      Error e(std::string("socket: ") + std::strerror(errno));
      fd = (errno == EAFNOSUPPORT) ? -2 : -1;
      return e;
    }
    int one = 1;
    sockaddr_storage ss{};
    socklen_t sl;
    if (family == AF_INET6) {
      // Keeps the IPv6 socket from also claiming the IPv4 port, which would clash with the IPv4
      // socket bound to the same number.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      s->sin6_addr = in6addr_any;
      s->sin6_port = htons(port);
      sl = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_addr.s_addr = htonl(INADDR_ANY);
      s->sin_port = htons(port);
      sl = sizeof *s;
    }
    // Asks for 4 MiB each way to ride out bursts. The results are ignored because a smaller buffer
    // still works.
    int bufsize = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
      // Saved first, since close() may overwrite errno.
      int err = errno;
      ::close(fd);
      fd = (err == EADDRNOTAVAIL && family == AF_INET6) ? -2 : -1;
      return Error(format("listen on UDP port %d: %s", int(port), std::strerror(err)));
    }
    sl = sizeof ss;
    // Reads back the bound port, which matters when 0 was requested. The length is reset above
    // because getsockname takes the buffer size through it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return {};
  }

  // Whether the kernel takes segmented sends on this socket (UDP_SEGMENT is known).
  static bool can_segment(int fd) {
    int v = 0;
    socklen_t l = sizeof v;
    return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &l) == 0;
  }
  // On false the receive loop uses the smaller buffers and does not look for segment sizes.
  static bool enable_coalescing(int fd) {
    int one = 1;
    return setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  }

  // Runs on its own thread until close() signals `wake_` or poll fails. The buffers take 64 x 4096
  // bytes (256 KiB) for plain reads and 16 x 65536 bytes (1 MiB) for coalesced ones.
  void receive_loop(int fd, bool coalesce) {
    const int batch_size = coalesce ? kCoalescedBatch : kBatch;
    const size_t buf_size = coalesce ? kCoalescedBufSize : kBufSize;
    // Not cleared: pages are touched only as datagrams arrive.
    std::unique_ptr<uint8_t[]> buffers(new uint8_t[size_t(batch_size) * buf_size]);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage addrs[kBatch];
    alignas(cmsghdr) uint8_t control[kBatch][CMSG_SPACE(sizeof(int))];
    std::vector<Datagram> batch;
    batch.reserve(size_t(batch_size) * (coalesce ? kMaxSegments : 1));
    UdpBindCounters& c = *opt_.counters;
    for (;;) {
      pollfd pfds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      int pr = ::poll(pfds, 2, -1);
      if (pr < 0 && errno != EINTR) return;
      if (pfds[1].revents) return;
      if (!(pfds[0].revents & POLLIN)) continue;
      for (int i = 0; i < batch_size; i++) {
        iov[i].iov_base = buffers.get() + i * buf_size;
        iov[i].iov_len = buf_size;
        // Rebuilt before every read, because the kernel overwrites the name length, control length
        // and flags.
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (coalesce) {
          msgs[i].msg_hdr.msg_control = control[i];
          msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
      }
      int n = recvmmsg(fd, msgs, unsigned(batch_size), MSG_DONTWAIT, nullptr);
      c.receive_calls.fetch_add(1, std::memory_order_relaxed);
      // Nothing was there after all or the read failed; go back to polling.
      if (n <= 0) continue;
      batch.clear();
      for (int i = 0; i < n; i++) {
        const msghdr& h = msgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;  // oversized: dropped
        uint8_t* data = buffers.get() + i * buf_size;
        size_t len = msgs[i].msg_len;
        // A coalesced read: datagrams of `seg` bytes each, the last one possibly shorter.
        size_t seg = len;
        if (coalesce)
          for (const cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h),
                                                                            const_cast<cmsghdr*>(cm)))
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
                cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
              int v = 0;
              std::memcpy(&v, CMSG_DATA(cm), sizeof v);
              if (v > 0) seg = size_t(v);
            }
        // Only an empty datagram gets here with 0. The loop below then runs once and passes on a
        // span of length 0.
        if (seg == 0) seg = 1;  // an empty datagram stays one
        Endpoint from = Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&addrs[i]));
        if (seg < len) c.coalesced_reads.fetch_add(1, std::memory_order_relaxed);
        size_t off = 0;
        // A read of 3000 bytes with seg = 1400 yields datagrams of 1400, 1400 and 200 bytes, all
        // from the same sender.
        do {
          size_t take = std::min(seg, len - off);
          batch.push_back(Datagram{std::span<uint8_t>(data + off, take), from});
          off += take;
        } while (off < len);
      }
      // The spans point into `buffers`, which the next read overwrites, so the callback must
      // finish with the data or copy it before returning. It may modify the bytes in place.
      if (!batch.empty()) receive_(std::span<Datagram>(batch));
    }
  }

  // Where both locks are needed, `mu_` is taken before `fd_mu_`.
  Mutex mu_;
  SharedMutex fd_mu_;
  bool open_ GUARDED_BY(mu_) = false;
  // Atomic because send() reads them without `mu_`; -1 means no socket for that family.
  std::atomic<int> fd4_{-1}, fd6_{-1};
  int wake_ = -1;
  uint16_t port_ = 0;
  // 0 means that open() sets no mark.
  uint32_t mark_ = 0;
  UdpBindOptions opt_;
  // Set by each open() from what the kernel reports, and cleared by send() on the first refusal,
  // so a reopened transport tries segmentation again.
  std::atomic<bool> segment4_{false}, segment6_{false};
  std::atomic<bool> fail_next_segmented_{false};
  DatagramBatchFn receive_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<Bind> make_udp_bind(UdpBindOptions options) {
  return std::make_unique<UdpBind>(std::move(options));
}

}  // namespace harbrix::wg
