// A UDP relay that makes a path look like the internet: every datagram is held DELAY_MS in
// each direction (a timed queue, so throughput is not limited by the delay) and a fraction LOSS
// is dropped at random from a fixed seed, so runs are repeatable.
//
//   e2e_impair relay A_BIND A_PEER B_BIND B_PEER DELAY_MS LOSS [SEED]
//       Datagrams arriving at A_BIND go out of B_BIND to B_PEER and the other way round.
//       A peer given as "-" is learnt from the first datagram arriving on its side.
//       Runs until SIGINT/SIGTERM, then prints what it forwarded and dropped.
//   e2e_impair selftest SECONDS [RATE]
//       Offers RATE (default 60000) 1400-byte datagrams per second to a relay on loopback with
//       10 ms delay and 0.1 % loss, and prints what it forwarded and the relay's own CPU.
//
// One thread, recvmmsg/sendmmsg in batches straight into and out of a ring of fixed slots.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool parse_addr(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(uint16_t(std::atoi(text.c_str() + colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

int udp_socket(const sockaddr_in& bind_to) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int big = 16 << 20;
  // As root the FORCE variants pass the system's limits; otherwise the plain ones do what they can.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

constexpr size_t kSlot = 2048;    // larger than any WireGuard packet over a 1500-byte path
constexpr size_t kSlots = 8192;   // per direction: 10 ms at about 800k datagrams/s
constexpr unsigned kBatch = 64;

// Datagrams of one direction waiting for their time. The delay is the same for all, so the
// queue is a FIFO ring and the head is always the next one due.
struct Direction {
  int in = -1, out = -1;  // received on `in`, sent from `out`
  sockaddr_in* to = nullptr;
  bool* to_known = nullptr;
  std::vector<char> data = std::vector<char>(kSlots * kSlot);
  std::vector<uint32_t> len = std::vector<uint32_t>(kSlots);
  std::vector<int64_t> due = std::vector<int64_t>(kSlots);
  size_t head = 0, count = 0;
  std::mt19937_64 rng;
  uint64_t forwarded = 0, dropped = 0, overflow = 0, unknown_peer = 0;

  char* slot(size_t i) { return data.data() + (i % kSlots) * kSlot; }
};

struct Relay {
  sockaddr_in a_peer{}, b_peer{};
  bool a_known = false, b_known = false;
  int64_t delay_ns = 0;
  double loss = 0;
  Direction ab, ba;
  int64_t cpu_ns = 0;  // the relay thread's own CPU, for the self-check
};

// Reads what is waiting on d.in into free slots, drops the unlucky ones, stamps the rest.
void receive(Relay& r, Direction& d, sockaddr_in& from_peer, bool& from_known, bool learn) {
  for (int round = 0; round < 8; ++round) {
    size_t room = kSlots - d.count;
    if (room == 0) {
      // Full: read and discard, as a congested link would.
      char scratch[kSlot];
      while (recv(d.in, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) ++d.overflow;
      return;
    }
    unsigned n = unsigned(std::min<size_t>({room, kBatch, kSlots - (d.head + d.count) % kSlots}));
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    for (unsigned i = 0; i < n; ++i) {
      iov[i] = {d.slot(d.head + d.count + i), kSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int got = recvmmsg(d.in, msgs, n, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    int64_t t = now_ns();
    std::uniform_real_distribution<double> u(0.0, 1.0);
    size_t base = d.head + d.count, kept = 0;
    for (int i = 0; i < got; ++i) {
      if (learn && !from_known) {
        from_peer = from[i];
        from_known = true;
      }
      if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) || (r.loss > 0 && u(d.rng) < r.loss)) {
        ++d.dropped;
        continue;
      }
      // Keep the ring dense: a datagram after a dropped one moves down into the gap.
      if (kept != size_t(i)) std::memmove(d.slot(base + kept), d.slot(base + size_t(i)), msgs[i].msg_len);
      size_t k = (base + kept) % kSlots;
      d.len[k] = msgs[i].msg_len;
      d.due[k] = t + r.delay_ns;
      ++kept;
    }
    d.count += kept;
    if (unsigned(got) < n) return;
  }
}

// Sends every datagram whose time has come.
void send_due(Direction& d, int64_t t) {
  while (d.count > 0 && d.due[d.head] <= t) {
    if (!*d.to_known) {  // nowhere to go yet
      ++d.unknown_peer;
      d.head = (d.head + 1) % kSlots, --d.count;
      continue;
    }
    unsigned n = 0;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (n < kBatch && n < d.count && d.due[(d.head + n) % kSlots] <= t) {
      size_t k = (d.head + n) % kSlots;
      iov[n] = {d.slot(k), d.len[k]};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      msgs[n].msg_hdr.msg_name = d.to;
      msgs[n].msg_hdr.msg_namelen = sizeof *d.to;
      ++n;
    }
    int sent = sendmmsg(d.out, msgs, n, MSG_DONTWAIT);
    if (sent <= 0) {
      if (errno == EAGAIN || errno == ENOBUFS) return;  // try again on the next turn
      sent = 1;  // an error for this datagram (say, no route yet): drop it
    }
    d.forwarded += unsigned(sent);
    d.head = (d.head + unsigned(sent)) % kSlots;
    d.count -= unsigned(sent);
  }
}

void run_relay(Relay& r, int fa, int fb, bool learn_a, bool learn_b) {
  r.ab.in = fa, r.ab.out = fb, r.ab.to = &r.b_peer, r.ab.to_known = &r.b_known;
  r.ba.in = fb, r.ba.out = fa, r.ba.to = &r.a_peer, r.ba.to_known = &r.a_known;
  pollfd p[2] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}};
  while (!stopping.load(std::memory_order_relaxed)) {
    int64_t t = now_ns();
    send_due(r.ab, t);
    send_due(r.ba, t);
    int64_t next = t + 100'000'000;  // wake now and then to notice a stop
    if (r.ab.count) next = std::min(next, r.ab.due[r.ab.head]);
    if (r.ba.count) next = std::min(next, r.ba.due[r.ba.head]);
    int64_t wait = std::max<int64_t>(0, next - now_ns());
    timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
    if (ppoll(p, 2, &ts, nullptr) <= 0) continue;
    if (p[0].revents & POLLIN) receive(r, r.ab, r.a_peer, r.a_known, learn_a);
    if (p[1].revents & POLLIN) receive(r, r.ba, r.b_peer, r.b_known, learn_b);
  }
  timespec cpu;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  r.cpu_ns = int64_t(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
}

void on_signal(int) { stopping = true; }

int relay_main(char** argv, int argc) {
  sockaddr_in a_bind, b_bind;
  auto r = std::make_unique<Relay>();
  bool learn_a = std::string(argv[3]) == "-", learn_b = std::string(argv[5]) == "-";
  if (!parse_addr(argv[2], a_bind) || !parse_addr(argv[4], b_bind) || (!learn_a && !parse_addr(argv[3], r->a_peer)) ||
      (!learn_b && !parse_addr(argv[5], r->b_peer))) {
    std::fprintf(stderr, "e2e_impair: addresses are IPv4 host:port\n");
    return 2;
  }
  r->a_known = !learn_a, r->b_known = !learn_b;
  r->delay_ns = int64_t(std::atof(argv[6]) * 1e6);
  r->loss = std::atof(argv[7]);
  uint64_t seed = argc > 8 ? std::strtoull(argv[8], nullptr, 10) : 20261215;
  r->ab.rng.seed(seed);
  r->ba.rng.seed(seed + 1);
  int fa = udp_socket(a_bind), fb = udp_socket(b_bind);
  if (fa < 0 || fb < 0) {
    std::fprintf(stderr, "e2e_impair: bind: %s\n", std::strerror(errno));
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  run_relay(*r, fa, fb, learn_a, learn_b);
  for (auto* d : {&r->ab, &r->ba})
    std::printf("%s: forwarded %llu, dropped %llu (%.3f%%), queue full %llu, no peer yet %llu\n",
                d == &r->ab ? "a->b" : "b->a", (unsigned long long)d->forwarded, (unsigned long long)d->dropped,
                d->forwarded + d->dropped ? 100.0 * double(d->dropped) / double(d->forwarded + d->dropped) : 0.0,
                (unsigned long long)d->overflow, (unsigned long long)d->unknown_peer);
  return 0;
}

int selftest(double secs, double rate) {
  const double delay_ms = 10;
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fa = udp_socket(lo), fb = udp_socket(lo), sender = udp_socket(lo), sink = udp_socket(lo);
  if (fa < 0 || fb < 0 || sender < 0 || sink < 0) {
    std::fprintf(stderr, "e2e_impair: selftest sockets: %s\n", std::strerror(errno));
    return 1;
  }
  auto name = [](int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return a;
  };
  auto r = std::make_unique<Relay>();
  r->a_peer = name(sender), r->b_peer = name(sink);
  r->a_known = r->b_known = true;
  r->delay_ns = int64_t(delay_ms * 1e6);
  r->loss = 0.001;
  r->ab.rng.seed(1), r->ba.rng.seed(2);
  std::thread relay([&] { run_relay(*r, fa, fb, false, false); });

  std::atomic<bool> done{false};
  uint64_t received = 0;
  std::thread counter([&] {
    char buf[kSlot];
    pollfd p{sink, POLLIN, 0};
    while (!done) {
      if (poll(&p, 1, 50) <= 0) continue;
      while (recv(sink, buf, sizeof buf, MSG_DONTWAIT) > 0) ++received;
    }
  });
  sockaddr_in to = name(fa);
  std::vector<char> payload(1400, 'x');
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[i] = {payload.data(), payload.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
  }
  uint64_t sent = 0;
  int64_t t0 = now_ns(), end = t0 + int64_t(secs * 1e9);
  for (int64_t t = t0; t < end; t = now_ns()) {
    if (double(sent) > rate * double(t - t0) / 1e9) {  // ahead of the schedule
      usleep(200);
      continue;
    }
    int n = sendmmsg(sender, msgs, 16, 0);
    if (n > 0) sent += unsigned(n);
  }
  double elapsed = double(now_ns() - t0) / 1e9;
  usleep(useconds_t(delay_ms * 1000) + 200000);
  stopping = true;
  relay.join();
  done = true;
  counter.join();
  double cpu = double(r->cpu_ns) / 1e9;
  std::printf("offered %.0f datagrams/s (%.0f Mbit/s at 1400 bytes), forwarded %.2f %% of them after 10 ms "
              "(0.1 %% dropped on purpose), using %.0f %% of one core (%.1f us per datagram); queue full %llu\n",
              double(sent) / elapsed, double(sent) / elapsed * 1400 * 8 / 1e6, sent ? 100.0 * double(received) / double(sent) : 0.0,
              cpu / elapsed * 100, received ? cpu / double(received) * 1e6 : 0.0, (unsigned long long)r->ab.overflow);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "relay" && (argc == 8 || argc == 9)) return relay_main(argv, argc);
  if (mode == "selftest" && (argc == 3 || argc == 4)) return selftest(std::atof(argv[2]), argc == 4 ? std::atof(argv[3]) : 60000);
  std::fprintf(stderr,
               "usage: e2e_impair relay A_BIND A_PEER|- B_BIND B_PEER|- DELAY_MS LOSS [SEED]\n"
               "       e2e_impair selftest SECONDS [RATE]\n");
  return 2;
}
