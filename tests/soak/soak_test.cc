// A bounded soak of the agent: the real agent over the real node (our device and stack on
// loopback UDP) against the stand-in edge (panel interface, edge node, public ports on
// 127.0.0.1), with local services on loopback. While TCP and UDP clients keep traffic flowing
// through the edge's public ports, the edge's service list keeps changing and the edge is
// replaced by a new one (new key, new port) now and then; the agent registers with it, polls it
// and applies what it is told, as the run loop does. Before and after, in the same quiet state
// (same services, no traffic), the process's open descriptors and threads must be back where
// they were, resident memory and the heap in use within a margin (not under a sanitizer), and
// the relays' Active counters at zero. The heap is measured with the allocator's per-thread
// caches off (the test starts itself again with GLIBC_TUNABLES set).
//
// HARBRIX_SOAK_SECONDS sets the length of the churn (default 120; 30 under ThreadSanitizer).
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/service.h"
#include "base/context.h"
#include "control/control.h"
#include "edge.h"
#include "relay/os_net.h"
#include "wg/key.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HARBRIX_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HARBRIX_SOAK_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define HARBRIX_SOAK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HARBRIX_SOAK_TSAN 1
#endif
#endif

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef HARBRIX_SOAK_TSAN
constexpr int kDefaultSeconds = 30;
#else
constexpr int kDefaultSeconds = 120;
#endif
#ifdef HARBRIX_SOAK_SANITIZED
constexpr bool kCheckRss = false;  // the sanitizers' shadow memory and quarantine swamp it
#else
constexpr bool kCheckRss = true;
#endif

#ifndef HARBRIX_SOAK_SANITIZED
// The allocator counts what each thread's cache holds for reuse as in use: with a dozen and more
// long-lived threads (the relay loop has one per core) those caches fill during the churn and
// add up to megabytes that were never lost. The soak runs with them off, so that the heap in use
// is what the program holds; the process starts itself again with that setting before the tests
// begin.
constexpr const char* kNoThreadCache = "glibc.malloc.tcache_count=0";
[[maybe_unused]] const bool restarted_without_thread_caches = [] {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::string t = tunables ? tunables : "";
  if (t.find(kNoThreadCache) != std::string::npos) return false;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
  if (args.empty()) return false;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  setenv("GLIBC_TUNABLES", (t.empty() ? t : t + ":").append(kNoThreadCache).c_str(), 1);
  execv("/proc/self/exe", argv.data());
  return false;  // not restarted: the heap figure then includes the threads' caches
}();
#endif

// UDP clients are forgotten after this long without traffic, by the agent and by the edge.
constexpr auto kUdpIdle = 1s;
constexpr const char* kApiKey = "soak-api-key";

int soak_seconds() {
  const char* s = std::getenv("HARBRIX_SOAK_SECONDS");
  if (s && *s) {
    int v = std::atoi(s);
    if (v > 0) return v;
  }
  return kDefaultSeconds;
}

// ---- the process's resources ----

struct Usage {
  int fds = 0;
  int threads = 0;
  long rss_kb = 0;
  long heap_kb = -1;  // allocated and not freed (the allocator's own count); -1: not known
};

Usage usage() {
  Usage u;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') u.fds++;
    closedir(d);
    u.fds--;  // the listing's own descriptor
  }
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::atol(line.c_str() + 6);
  }
#ifndef HARBRIX_SOAK_SANITIZED
  u.heap_kb = long(mallinfo2().uordblks / 1024);  // the sanitizers keep their own heap
#endif
  return u;
}

// Descriptors and threads once two looks 100 ms apart agree (a closing connection's thread may
// still be on its way out).
Usage steady_usage() {
  malloc_trim(0);
  Usage u = usage();
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(100ms);
    malloc_trim(0);
    Usage v = usage();
    if (v.fds == u.fds && v.threads == u.threads) return v;
    u = v;
  }
  return u;
}

// ---- local services ----

// A local service with a TCP and a UDP side on one port number. A connection is first sent the
// 4-byte tag, then its own bytes back until it ends its side; a datagram is answered with the
// tag and the datagram. The tag tells a client which service answered.
class EchoService {
 public:
  explicit EchoService(std::string tag) : tag_(std::move(tag)) {
    for (int attempt = 0; attempt < 50 && !udp_; attempt++) {
      tcp_ = osnet::listen_tcp("127.0.0.1", 0).value();
      port_ = tcp_->local_addr().port;
      auto u = osnet::listen_udp("127.0.0.1", port_);
      if (u) udp_ = std::move(*u);
      else (void)tcp_->close();
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = tcp_->accept();
        if (!c) return;
        std::shared_ptr<StreamConn> conn(std::move(*c));
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lk(mu_);
        reap_locked();
        workers_.push_back(Worker{std::thread([this, conn, done] {
                                    serve(*conn);
                                    (void)conn->close();
                                    *done = true;
                                  }),
                                  conn, done});
      }
    });
    udp_thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        auto r = udp_->read_from(buf, sizeof buf);
        if (!r) return;
        std::string reply = tag_ + std::string(buf, r->first);
        (void)udp_->write_to(reply.data(), reply.size(), r->second);
      }
    });
  }
  ~EchoService() {
    (void)tcp_->close();
    (void)udp_->close();
    acceptor_.join();
    udp_thread_.join();
    std::lock_guard lk(mu_);
    for (auto& w : workers_) (void)w.conn->close();
    for (auto& w : workers_) w.thread.join();
  }
  uint16_t port() const { return port_; }
  const std::string& tag() const { return tag_; }
  // Joins the workers of connections that have ended.
  void reap() {
    std::lock_guard lk(mu_);
    reap_locked();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<StreamConn> conn;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void serve(StreamConn& c) {
    if (c.write(tag_.data(), tag_.size()).err) return;
    char buf[16384];
    for (;;) {
      auto n = c.read(buf, sizeof buf);
      if (!n) return;
      if (c.write(buf, *n).err) return;
    }
  }
  void reap_locked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::string tag_;
  std::unique_ptr<StreamListener> tcp_;
  std::unique_ptr<PacketConn> udp_;
  uint16_t port_ = 0;
  std::thread acceptor_, udp_thread_;
  std::mutex mu_;
  std::list<Worker> workers_;
};

// ---- clients (plain sockets, so nothing of ours is on the client side) ----

int client_socket(int type, std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{long(timeout.count() / 1000), long(timeout.count() % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One TCP exchange through a public port: the payload out, then its side ended; the tag and the
// payload back, then end of stream. Gives the tag, or "" when anything went wrong.
std::string tcp_exchange(uint16_t port, const std::string& payload) {
  int fd = client_socket(SOCK_STREAM, 3000ms);
  if (fd < 0) return "";
  std::string got;
  sockaddr_in a = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  for (size_t off = 0; ok && off < payload.size();) {
    ssize_t n = send(fd, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
    if (n <= 0) ok = false;
    else off += size_t(n);
  }
  if (ok) ok = shutdown(fd, SHUT_WR) == 0;
  char buf[16384];
  while (ok) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(fd);
  if (!ok || got.size() != 4 + payload.size() || got.compare(4, std::string::npos, payload) != 0) return "";
  return got.substr(0, 4);
}

// One datagram through a connected UDP socket and its answer: the tag, or "" when it was lost.
std::string udp_exchange(int fd, const std::string& payload) {
  if (send(fd, payload.data(), payload.size(), 0) != ssize_t(payload.size())) return "";
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n != ssize_t(4 + payload.size()) || std::string(buf + 4, size_t(n) - 4) != payload) return "";
  return std::string(buf, 4);
}

int udp_client(uint16_t port) {
  int fd = client_socket(SOCK_DGRAM, 1000ms);
  sockaddr_in a = loopback(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The public ports the clients may use now, with the tag each must answer with.
struct Route {
  uint16_t port;
  bool tcp;
  std::string tag;
};

class Routes {
 public:
  void set(std::vector<Route> r) {
    std::lock_guard lk(mu_);
    routes_ = std::move(r);
  }
  std::optional<Route> pick(bool tcp, std::mt19937& rng) {
    std::lock_guard lk(mu_);
    std::vector<const Route*> c;
    for (const auto& r : routes_)
      if (r.tcp == tcp) c.push_back(&r);
    if (c.empty()) return std::nullopt;
    return *c[rng() % c.size()];
  }

 private:
  std::mutex mu_;
  std::vector<Route> routes_;
};

struct Traffic {
  std::atomic<int64_t> tcp_ok{0}, tcp_failed{0}, tcp_bytes{0};
  std::atomic<int64_t> udp_ok{0}, udp_lost{0};
  std::atomic<int64_t> crossed{0};  // answered by another service while the routes changed
  std::atomic<int64_t> held_opened{0}, held_rounds{0};  // long-lived connections
};

// ---- the soak ----

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; i++) echo_.push_back(std::make_unique<EchoService>("L" + std::to_string(i) + "::"));
    agent_key_ = wg::generate_key().value();
  }
  void TearDown() override {
    stop_traffic();
    stop_monitor();
    close_agent();
    if (edge_) edge_->stop();
    edge_.reset();
  }

  const std::string& tag_of(int local_port) {
    for (auto& e : echo_)
      if (e->port() == local_port) return e->tag();
    static const std::string none;
    return none;
  }

  // The quiet list: the same services at the baseline and at the end.
  std::vector<edge::Service> quiet_list() {
    return {{"s0", "tcp", 0, 7000, echo_[0]->port()},
            {"s1", "udp", 0, 7001, echo_[1]->port()},
            {"s2", "both", 0, 7002, echo_[2]->port()}};
  }

  // A new list: each of six ids present three times in four; a present one kept as it was half
  // the time, otherwise given a protocol, a free tunnel port and a local service anew.
  std::vector<edge::Service> next_list(const std::vector<edge::Service>& prev) {
    static const char* kProtocols[] = {"tcp", "udp", "both"};
    std::map<std::string, edge::Service> old;
    for (const auto& s : prev) old[s.id] = s;
    std::vector<edge::Service> out;
    std::vector<int> used;
    std::vector<std::string> fresh;
    for (int i = 0; i < 6; i++) {
      std::string id = "s" + std::to_string(i);
      if (rng_() % 4 == 0) continue;
      auto it = old.find(id);
      if (it != old.end() && rng_() % 2 == 0) {
        out.push_back(it->second);
        used.push_back(it->second.tunnel_port);
      } else {
        fresh.push_back(id);
      }
    }
    for (const auto& id : fresh) {
      int port;
      do port = 7000 + int(rng_() % 12);
      while (std::find(used.begin(), used.end(), port) != used.end());
      used.push_back(port);
      out.push_back({id, kProtocols[rng_() % 3], 0, port, echo_[rng_() % echo_.size()]->port()});
    }
    return out;
  }

  std::unique_ptr<agent::Agent> make_agent(const control::AgentConfig& cfg) {
    agent::Options o;
    o.private_key = agent_key_;
    o.address = parse_ip(cfg.agent.address).value();
    o.edge_key = wg::parse_key(cfg.edge.public_key).value();
    o.edge_address = parse_ip(cfg.edge.address).value();
    o.edge_endpoint = cfg.edge.endpoint;
    o.udp_idle = kUdpIdle;
    o.logf = [this](const std::string& m) {
      std::lock_guard lk(log_mu_);
      log_.push_back(m);
    };
    auto a = agent::Agent::create(std::move(o));
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }

  size_t log_lines() {
    std::lock_guard lk(log_mu_);
    return log_.size();
  }

  void close_agent() {
    std::unique_ptr<agent::Agent> old;
    {
      std::lock_guard lk(agent_mu_);
      old = std::move(agent_);
    }
    if (old) old->close();
  }

  // The edge goes away and a new one (new key, new port, new panel address) takes its place
  // with `services`; the agent registers with it and moves to it as the run loop does: the new
  // node is up before the old agent closes, then the services are applied.
  void connect_edge(const std::vector<edge::Service>& services) {
    routes_.set({});
    if (edge_) edge_->stop();
    edge_.reset();
    edge::Options eo;
    eo.api_key = kApiKey;
    eo.edge_address = parse_ip("10.77.0.1").value();
    eo.agent_address = parse_ip("10.77.0.2").value();
    eo.udp_idle = kUdpIdle;
    auto e = edge::Edge::start(eo);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    edge_ = std::move(*e);
    ASSERT_FALSE(edge_->set_services(services));
    panel_ = std::make_unique<control::Client>(control::make_client(edge_->panel_url(), kApiKey));
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    auto cfg = panel_->agent_register(ctx, agent_key_.public_key().string(), "soak");
    cancel();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto fresh = make_agent(*cfg);
    ASSERT_TRUE(fresh);
    close_agent();
    {
      std::lock_guard lk(agent_mu_);
      agent_ = std::move(fresh);
    }
    apply_from_panel();
    reconnects_++;
  }

  // Changes the edge's services and lets the agent poll and apply them.
  void change_services(const std::vector<edge::Service>& services) {
    routes_.set({});  // no client on a port that is about to change
    ASSERT_FALSE(edge_->set_services(services));
    apply_from_panel();
  }

  void apply_from_panel() {
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    auto cfg = panel_->agent_config(ctx, agent_key_.public_key().string());
    cancel();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto [services, conv_err] = agent::services_from(*cfg);
    ASSERT_FALSE(conv_err) << conv_err.message();
    Error e = agent_->apply(services);
    ASSERT_FALSE(e) << e.message();
    applied_ += int64_t(services.size());
    current_ = services;
    verify_and_route();
  }

  // Every forwarded port answers with its own service's tag (TCP and UDP), then the clients may
  // use it.
  void verify_and_route() {
    std::vector<Route> routes;
    for (const auto& f : edge_->forwards()) {
      const std::string& want = tag_of(f.service.local_port);
      bool tcp = f.transport == "tcp";
      std::string got;
      for (int attempt = 0; attempt < 100 && got != want; attempt++) {
        if (attempt) std::this_thread::sleep_for(50ms);
        if (tcp) {
          got = tcp_exchange(f.public_addr.port, "verify " + f.service.id);
        } else if (int fd = udp_client(f.public_addr.port); fd >= 0) {
          got = udp_exchange(fd, "verify " + f.service.id);
          close(fd);
        }
      }
      ASSERT_EQ(got, want) << "service " << f.service.id << " " << f.transport << " on public port "
                           << f.public_addr.port << " (iteration " << iterations_ << ")";
      routes.push_back({f.public_addr.port, tcp, want});
    }
    routes_.set(std::move(routes));
  }

  void start_traffic(int tcp_clients, int udp_clients) {
    stop_ = false;
    for (int i = 0; i < tcp_clients; i++)
      clients_.emplace_back([this, i] {
        std::mt19937 rng(1000 + i);
        while (!stop_) {
          auto r = routes_.pick(true, rng);
          if (!r) {
            std::this_thread::sleep_for(5ms);
            continue;
          }
          // Mostly small exchanges, now and then a larger one.
          size_t size = rng() % 8 == 0 ? 32768 + rng() % 32768 : 16 + rng() % 2000;
          std::string payload(size, char('a' + rng() % 26));
          std::string tag = tcp_exchange(r->port, payload);
          if (tag == r->tag) {
            traffic_.tcp_ok++;
            traffic_.tcp_bytes += int64_t(2 * size);
          } else if (tag.empty()) {
            traffic_.tcp_failed++;
          } else {
            traffic_.crossed++;
          }
          std::this_thread::sleep_for(1ms);
        }
      });
    for (int i = 0; i < udp_clients; i++)
      clients_.emplace_back([this, i] {
        std::mt19937 rng(2000 + i);
        while (!stop_) {
          auto r = routes_.pick(false, rng);
          int fd = r ? udp_client(r->port) : -1;
          if (fd < 0) {
            std::this_thread::sleep_for(5ms);
            continue;
          }
          // A new client address each time: a new session at the edge and at the agent.
          int n = 1 + int(rng() % 8);
          for (int k = 0; k < n && !stop_; k++) {
            std::string tag = udp_exchange(fd, "datagram " + std::to_string(k) + std::string(rng() % 1000, 'u'));
            if (tag == r->tag) traffic_.udp_ok++;
            else if (tag.empty()) traffic_.udp_lost++;
            else traffic_.crossed++;
          }
          close(fd);
          std::this_thread::sleep_for(1ms);
        }
      });
  }
  // Long-lived connections: `n` held open at once, each asked for a one-byte echo every round;
  // one that a change or a reconnect cut is replaced by a new one.
  void start_holder(int n) {
    clients_.emplace_back([this, n] {
      std::mt19937 rng(3000);
      std::vector<int> fds(size_t(n), -1);
      while (!stop_) {
        for (int& fd : fds) {
          if (fd >= 0) {
            char c = 'h', back = 0;
            if (send(fd, &c, 1, MSG_NOSIGNAL) == 1 && recv(fd, &back, 1, 0) == 1 && back == c) {
              traffic_.held_rounds++;
              continue;
            }
            close(fd);
            fd = -1;
          }
          auto r = routes_.pick(true, rng);
          if (!r) continue;
          fd = client_socket(SOCK_STREAM, 1000ms);
          sockaddr_in a = loopback(r->port);
          char tag[4];
          if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              recv(fd, tag, 4, MSG_WAITALL) == 4 && std::string(tag, 4) == r->tag) {
            traffic_.held_opened++;
            continue;
          }
          if (fd >= 0) close(fd);
          fd = -1;
        }
        std::this_thread::sleep_for(20ms);
      }
      for (int fd : fds)
        if (fd >= 0) close(fd);
    });
  }
  void stop_traffic() {
    stop_ = true;
    for (auto& t : clients_) t.join();
    clients_.clear();
  }

  // Samples the agent's counters for the peaks.
  void start_monitor() {
    monitor_stop_ = false;
    monitor_ = std::thread([this] {
      while (!monitor_stop_) {
        {
          std::lock_guard lk(agent_mu_);
          if (agent_) {
            auto c = agent_->counters();
            peak_tcp_ = std::max(peak_tcp_.load(), c.tcp_active);
            peak_udp_ = std::max(peak_udp_.load(), c.udp_active);
          }
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stop_monitor() {
    monitor_stop_ = true;
    if (monitor_.joinable()) monitor_.join();
  }

  // With no traffic: the quiet list served, every verification connection and UDP client gone
  // (Active at zero), the local services' finished workers joined.
  agent::Agent::CounterTotals settle_quietly() {
    change_services(quiet_list());
    agent::Agent::CounterTotals c;
    auto until = Clock::now() + 20s;
    do {
      std::this_thread::sleep_for(50ms);
      c = agent_->counters();
    } while ((c.tcp_active || c.udp_active) && Clock::now() < until);
    // The edge forgets its UDP clients on the same idle time; give its sweeper a full turn.
    std::this_thread::sleep_for(kUdpIdle * 2);
    for (auto& e : echo_) e->reap();
    return c;
  }

  std::vector<std::unique_ptr<EchoService>> echo_;
  wg::Key agent_key_;
  std::unique_ptr<edge::Edge> edge_;
  std::unique_ptr<control::Client> panel_;
  std::mutex agent_mu_;  // agent_ as the monitor sees it; only this thread replaces it
  std::unique_ptr<agent::Agent> agent_;
  std::vector<agent::Service> current_;
  Routes routes_;
  Traffic traffic_;
  std::atomic<bool> stop_{false}, monitor_stop_{false};
  std::vector<std::thread> clients_;
  std::thread monitor_;
  std::atomic<int64_t> peak_tcp_{0}, peak_udp_{0};
  std::mt19937 rng_{20261215};
  int64_t iterations_ = 0, reconnects_ = 0, applied_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(Soak, ChurnAndReconnectsLeaveNoLeak) {
  constexpr int kTcpClients = 4, kUdpClients = 3, kHeld = 16;
  const int seconds = soak_seconds();

  // Warm-up: every kind of work once, so that pools, arenas and lazily started threads are part
  // of the baseline.
  connect_edge(quiet_list());
  start_traffic(kTcpClients, kUdpClients);
  start_holder(kHeld);
  std::vector<edge::Service> list = quiet_list();
  for (int i = 0; i < 4; i++) {
    list = next_list(list);
    change_services(list);
    std::this_thread::sleep_for(300ms);
  }
  connect_edge(list);
  std::this_thread::sleep_for(300ms);
  stop_traffic();
  auto quiet_before = settle_quietly();
  ASSERT_EQ(quiet_before.tcp_active, 0);
  ASSERT_EQ(quiet_before.udp_active, 0);
  const Usage before = steady_usage();
  const int64_t reconnects_before = reconnects_;
  reconnects_ = 0;
  applied_ = 0;

  // The churn: the service list changes every iteration, the edge is replaced every sixth.
  start_monitor();
  start_traffic(kTcpClients, kUdpClients);
  start_holder(kHeld);
  auto end = Clock::now() + std::chrono::seconds(seconds);
  Usage peak = before;
  while (Clock::now() < end && !HasFatalFailure()) {
    iterations_++;
    list = next_list(list);
    if (iterations_ % 6 == 0) connect_edge(list);
    else change_services(list);
    std::this_thread::sleep_for(150ms);
    Usage u = usage();
    peak.fds = std::max(peak.fds, u.fds);
    peak.threads = std::max(peak.threads, u.threads);
    peak.rss_kb = std::max(peak.rss_kb, u.rss_kb);
  }
  stop_traffic();
  stop_monitor();
  ASSERT_FALSE(HasFatalFailure());

  // After: the same quiet state as before.
  auto quiet_after = settle_quietly();
  EXPECT_EQ(quiet_after.tcp_active, 0);
  EXPECT_EQ(quiet_after.udp_active, 0);
  // Connections close on their own threads: wait a little for descriptors and threads to match.
  Usage after;
  for (int i = 0; i < 100; i++) {
    malloc_trim(0);
    after = usage();
    if (after.fds <= before.fds && after.threads <= before.threads) break;
    std::this_thread::sleep_for(100ms);
  }
  // Resident memory after the churn also holds the stacks of ended threads, which glibc keeps
  // for reuse (up to 40 MiB), and the allocator's free pages: a part of what the peak added,
  // more where more threads ran at once. A leak that makes up most of that growth still shows;
  // the heap in use is checked closely below.
  const long rss_margin_kb =
      std::max({16L * 1024, before.rss_kb / 4, (peak.rss_kb - before.rss_kb) / 2});
  constexpr long kHeapMarginKb = 2 * 1024;

  std::printf(
      "soak: %d s, %lld iterations (a new service list each; %lld services applied in all), %lld edge "
      "reconnects (+%lld in warm-up)\n"
      "soak: tcp %lld connections ok, %lld failed during changes, %.1f MB moved; udp %lld datagrams "
      "answered, %lld lost during changes; %lld answered by a neighbour during changes; %lld long-lived "
      "connections opened, %lld echoes on them\n"
      "soak: peak active at the agent: %lld tcp connections, %lld udp sessions; peak process: %d fds, "
      "%d threads, %ld MB resident\n"
      "soak: before: %d fds, %d threads, %ld kB resident, %ld kB heap in use; after: %d fds, %d threads, "
      "%ld kB resident, %ld kB heap in use (margin %ld kB%s); %zu agent log lines\n",
      seconds, (long long)iterations_, (long long)applied_, (long long)reconnects_,
      (long long)reconnects_before, (long long)traffic_.tcp_ok, (long long)traffic_.tcp_failed,
      double(traffic_.tcp_bytes) / 1e6, (long long)traffic_.udp_ok, (long long)traffic_.udp_lost,
      (long long)traffic_.crossed, (long long)traffic_.held_opened, (long long)traffic_.held_rounds,
      (long long)peak_tcp_, (long long)peak_udp_, peak.fds, peak.threads,
      peak.rss_kb / 1024, before.fds, before.threads, before.rss_kb, before.heap_kb, after.fds, after.threads,
      after.rss_kb, after.heap_kb, rss_margin_kb, kCheckRss ? "" : ", not checked under a sanitizer", log_lines());
  std::fflush(stdout);

  EXPECT_GT(iterations_, 0);
  EXPECT_GT(traffic_.tcp_ok.load(), 0);
  EXPECT_GT(traffic_.udp_ok.load(), 0);
  EXPECT_GT(peak_tcp_.load(), 0);
  EXPECT_GT(peak_udp_.load(), 0);
  EXPECT_EQ(after.fds, before.fds) << "open descriptors";
  EXPECT_EQ(after.threads, before.threads) << "threads";
  if (kCheckRss) {
    // Resident memory also holds what the allocator and the thread-stack cache keep for reuse;
    // the heap in use is the sharper measure of a leak.
    EXPECT_LE(after.rss_kb, before.rss_kb + rss_margin_kb) << "resident memory (kB)";
    EXPECT_LE(after.heap_kb, before.heap_kb + kHeapMarginKb) << "heap in use (kB)";
  }
  // The agent's log never shows its private key.
  std::lock_guard lk(log_mu_);
  for (const auto& line : log_) EXPECT_EQ(line.find(agent_key_.string()), std::string::npos) << line;
}

}  // namespace
}  // namespace harbrix
