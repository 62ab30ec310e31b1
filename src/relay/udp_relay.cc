#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/limits.h"
#include "relay/relay.h"
#include "relay/task_set.h"

namespace harbrix::relay {

UdpOptions with_defaults(UdpOptions o) {
  if (o.idle == std::chrono::nanoseconds::zero()) o.idle = kDefaultIdle;
  if (o.max_sessions == 0) o.max_sessions = kDefaultMaxSessions;
  return o;
}

namespace {

constexpr size_t kDatagramBuffer = 65536;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One client's session: its own connected socket to the local service.
struct UdpSession {
  UdpSession(std::unique_ptr<DatagramConn> c, int64_t t) : conn(std::move(c)), last(t) {}
  std::unique_ptr<DatagramConn> conn;
  // Wall-clock nanoseconds of the latest datagram either way.
  std::atomic<int64_t> last;
};

class UdpRelay {
 public:
  UdpRelay(PacketConn& socket, DatagramDialer dial, Counters& counters, UdpOptions o)
      : socket_(socket), dial_(std::move(dial)), counters_(counters), opts_(with_defaults(o)) {}

  void run(const LogFn& log) {
    (void)limits();  // the system's bounds are read before the first datagram arrives
    // Without a sweeper thread sessions end only by error or shutdown; serving goes on.
    (void)tasks_.start([this] { sweep(); });
    std::unique_ptr<char[]> buf(new char[kDatagramBuffer]);
    for (;;) {
      auto got = socket_.read_from(buf.get(), kDatagramBuffer);
      if (!got) {
        if (!is_closed(got.error())) logf(log, "relay: udp read stopped: %v", got.error());
        break;
      }
      const auto& [n, client] = *got;
      std::string key = client.string();
      std::shared_ptr<UdpSession> s = session_for(key, client, log);
      if (!s) continue;
      s->last.store(now_ns());
      if (s->conn->write(buf.get(), n)) {
        counters_.in.fetch_add(static_cast<int64_t>(n));
      } else {
        // The datagram is lost and so is the session; the client's next one starts anew.
        remove(key, s);
      }
    }
    shutdown();
  }

 private:
  // The client's session, made when it has none (null when it may not have one now).
  std::shared_ptr<UdpSession> session_for(const std::string& key, const Addr& client,
                                          const LogFn& log) {
    {
      MutexLock lk(mu_);
      auto it = table_.find(key);
      if (it != table_.end()) return it->second;
      // Only this loop adds sessions, so the limit cannot be raced past. Existing sessions
      // are never evicted to make room.
      if (static_cast<int64_t>(table_.size()) >= opts_.max_sessions) {
        counters_.refused.fetch_add(1);
        return nullptr;
      }
    }
    // A place among the process's sessions, held while the session is in the table.
    Admission a = admit(Kind::udp);
    if (!a.admitted) {
      counters_.refused.fetch_add(1);
      log_refused(log, Kind::udp, a);
      return nullptr;
    }
    auto conn = dial_(client);
    if (!conn || !*conn) {
      release(Kind::udp);
      return nullptr;
    }
    auto s = std::make_shared<UdpSession>(std::move(*conn), now_ns());
    {
      MutexLock lk(mu_);
      table_[key] = s;
    }
    counters_.active.fetch_add(1);
    counters_.total.fetch_add(1);
    tasks_.reap();
    if (tasks_.start([this, key, client, s] { read_answers(key, client, s); })) {
      // No reader, no session.
      remove(key, s);
      return nullptr;
    }
    return s;
  }

  // Sends the service's answers on session s back to its client, until either side fails.
  void read_answers(const std::string& key, const Addr& client,
                    const std::shared_ptr<UdpSession>& s) {
    std::unique_ptr<char[]> buf(new char[kDatagramBuffer]);
    for (;;) {
      auto n = s->conn->read(buf.get(), kDatagramBuffer);
      if (!n) break;
      s->last.store(now_ns());
      if (!socket_.write_to(buf.get(), *n, client)) break;
      counters_.out.fetch_add(static_cast<int64_t>(*n));
    }
    remove(key, s);
  }

  // Takes s out of the table if the key still maps to s itself (not to a newer session of the
  // same client), so that Active falls, and its place among the process's sessions is given
  // back, once however many parties end it; closes it in any case.
  void remove(const std::string& key, const std::shared_ptr<UdpSession>& s) {
    {
      MutexLock lk(mu_);
      auto it = table_.find(key);
      if (it != table_.end() && it->second == s) {
        table_.erase(it);
        counters_.active.fetch_sub(1);
        release(Kind::udp);
      }
    }
    (void)s->conn->close();
  }

  // Closes sessions idle for longer than opts_.idle, checking every quarter of it.
  void sweep() {
    const auto tick = opts_.idle / 4;
    const int64_t idle = opts_.idle.count();
    auto next = std::chrono::steady_clock::now() + tick;
    for (;;) {
      {
        MutexLock lk(stop_mu_);
        // A tick of zero or less never comes: sessions then end only by error or shutdown.
        if (tick <= std::chrono::nanoseconds::zero()) {
          while (!stop_) stop_cv_.wait(stop_mu_);
          return;
        }
        while (!stop_ && stop_cv_.wait_until(stop_mu_, next) != std::cv_status::timeout) {
        }
        if (stop_) return;
      }
      next += tick;
      const int64_t t = now_ns();
      std::vector<std::string> stale;
      {
        MutexLock lk(mu_);
        for (const auto& [key, s] : table_)
          if (t - s->last.load() > idle) stale.push_back(key);
      }
      for (const auto& key : stale) {
        std::shared_ptr<UdpSession> s;
        {
          MutexLock lk(mu_);
          auto it = table_.find(key);
          if (it != table_.end()) s = it->second;
        }
        if (s) remove(key, s);
      }
    }
  }

  void shutdown() {
    {
      MutexLock lk(stop_mu_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    {
      MutexLock lk(mu_);
      for (auto& [key, s] : table_) {
        counters_.active.fetch_sub(1);
        release(Kind::udp);
        (void)s->conn->close();
      }
      table_.clear();
    }
    // Each reader ends as its closed socket fails its read.
    tasks_.join_all();
  }

  PacketConn& socket_;
  DatagramDialer dial_;
  Counters& counters_;
  const UdpOptions opts_;

  Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<UdpSession>> table_ GUARDED_BY(mu_);

  Mutex stop_mu_;
  CondVar stop_cv_;
  bool stop_ GUARDED_BY(stop_mu_) = false;

  TaskSet tasks_;
};

}  // namespace

void serve_udp(PacketConn& socket, DatagramDialer dial, Counters& counters, UdpOptions options,
               LogFn log) {
  UdpRelay relay(socket, std::move(dial), counters, options);
  relay.run(log);
}

}  // namespace harbrix::relay
