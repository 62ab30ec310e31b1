#include <algorithm>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/limits.h"
#include "relay/loop.h"
#include "relay/relay.h"

namespace harbrix::relay {

UdpOptions with_defaults(UdpOptions o) {
  if (o.idle == std::chrono::nanoseconds::zero()) o.idle = kDefaultIdle;
  if (o.max_sessions == 0) o.max_sessions = kDefaultMaxSessions;
  if (o.unanswered_idle == std::chrono::nanoseconds::zero())
    o.unanswered_idle = std::min<std::chrono::nanoseconds>(kDefaultUnansweredIdle, o.idle);
  return o;
}

namespace {

constexpr size_t kDatagramBuffer = 65536;
// Datagrams a session's run passes on before it lets the loop's other work go first.
constexpr int kDatagramsPerRun = 64;

class UdpRelay;

// One client's session: its own connected socket to the local service, whose answers a loop
// thread sends back to the client.
class Session final : public Handler {
 public:
  Session(UdpRelay& relay, std::string key, Addr client, std::unique_ptr<DatagramConn> c,
          int64_t now)
      : conn(std::move(c)), last(now), relay_(relay), key_(std::move(key)),
        client_(std::move(client)) {}
  // Written to by the relay's thread, read from by the loop's: both calls may run at once.
  const std::unique_ptr<DatagramConn> conn;
  // Nanoseconds on the relay's clock of the latest datagram either way.
  std::atomic<int64_t> last;
  // Whether the local service has answered on it: until then it idles out sooner.
  std::atomic<bool> answered{false};

  // From any thread: the session ends at its next run.
  void stop() {
    stopping_.store(true, std::memory_order_release);
    post();
  }
  void run() override;

 private:
  void finish();

  UdpRelay& relay_;
  const std::string key_;
  const Addr client_;
  std::atomic<bool> stopping_{false};
  bool started_ = false, finished_ = false;
  int fd_ = -1;
};

// Closes sessions idle for longer than the relay's limit, looking every quarter of it.
class Sweeper final : public Handler {
 public:
  Sweeper(UdpRelay& relay, std::chrono::nanoseconds tick) : relay_(relay), tick_(tick) {}
  void stop() {
    stopping_.store(true, std::memory_order_release);
    post();
  }
  void run() override;

 private:
  UdpRelay& relay_;
  const std::chrono::nanoseconds tick_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

class UdpRelay {
 public:
  UdpRelay(PacketConn& socket, DatagramDialer dial, Counters& counters, UdpOptions o)
      : socket_(socket), dial_(std::move(dial)), counters_(counters), opts_(with_defaults(o)),
        loop_(Loop::acquire()) {}

  void run(const LogFn& log) {
    (void)limits();  // the system's bounds are read before the first datagram arrives
    auto tick = opts_.sweep_every;
    if (tick <= std::chrono::nanoseconds::zero())
      tick = std::min(opts_.idle, opts_.unanswered_idle) / 4;
    // A tick of zero or less never comes: sessions then end only by error or shutdown.
    if (tick > std::chrono::nanoseconds::zero()) {
      sweeper_ = std::make_shared<Sweeper>(*this, tick);
      {
        MutexLock lk(mu_);
        handlers_++;
      }
      loop_->add(sweeper_);
    }
    std::unique_ptr<char[]> buf(new char[kDatagramBuffer]);
    for (;;) {
      auto got = socket_.read_from(buf.get(), kDatagramBuffer);
      if (!got) {
        if (!is_closed(got.error())) logf(log, "relay: udp read stopped: %v", got.error());
        break;
      }
      const auto& [n, client] = *got;
      std::string key = client.string();
      const int64_t t = now();
      std::shared_ptr<Session> s = session_for(key, client, t, log);
      if (!s) continue;
      s->last.store(t);
      auto w = s->conn->write(buf.get(), n);
      if (!w && is_refused(w.error())) {
        // The port-unreachable of an earlier datagram, handed back in place of sending this
        // one: that one is told of, and this one goes out after all.
        local_failed(w.error());
        w = s->conn->write(buf.get(), n);
      }
      if (w) {
        counters_.in.fetch_add(static_cast<int64_t>(n));
      } else {
        // The datagram is lost and so is the session; the client's next one starts anew.
        remove(key, s);
      }
    }
    shutdown();
  }

  // Takes s out of the table if the key still maps to s itself (not to a newer session of the
  // same client), so that Active falls, and its place among the process's sessions is given
  // back, once however many parties end it; ends it in any case.
  void remove(const std::string& key, const std::shared_ptr<Session>& s) {
    {
      MutexLock lk(mu_);
      auto it = table_.find(key);
      if (it != table_.end() && it->second->s == s) {
        const auto e = it->second;
        table_.erase(it);  // first: its key is a view of the entry's
        lru_.erase(e);
        counters_.active.fetch_sub(1);
        places_.release();
      }
    }
    (void)s->conn->close();
    s->stop();
  }

  // The sessions idle for longer than their limit: idle once the service has answered on
  // them, unanswered_idle before.
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> stale() {
    const int64_t t = now(), idle = opts_.idle.count(),
                  unanswered = opts_.unanswered_idle.count();
    std::vector<std::pair<std::string, std::shared_ptr<Session>>> out;
    MutexLock lk(mu_);
    for (const Entry& e : lru_)
      if (t - e.s->last.load() > (e.s->answered.load() ? idle : unanswered))
        out.emplace_back(e.key, e.s);
    return out;
  }

  // A datagram that did not reach the local service.
  void local_failed(const Error& why) {
    if (opts_.local_failed) opts_.local_failed(why);
  }

  // A handler of this relay has run for the last time.
  void ended() {
    MutexLock lk(mu_);
    if (--handlers_ == 0) none_.notify_all();
  }

  int64_t now() const {
    auto t = opts_.now ? opts_.now() : std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  PacketConn& socket() { return socket_; }
  Counters& counters() { return counters_; }

 private:
  // A session in the table. The entries form a list, the most recently used first: the serve
  // loop moves a client's entry to the front at each of its datagrams, under the lock it takes
  // for the lookup anyway. Answers move nothing (their readers take no lock); they only
  // refresh the session's `last`, which an eviction looks at (evict_locked).
  struct Entry {
    std::string key;
    std::shared_ptr<Session> s;
    int64_t touched = 0;  // `last` when the entry was last moved to the front
  };
  using Entries = std::list<Entry>;

  // The client's session, made when it has none (null when it may not have one now).
  std::shared_ptr<Session> session_for(const std::string& key, const Addr& client, int64_t t,
                                       const LogFn& log) {
    std::shared_ptr<Session> evicted;
    {
      MutexLock lk(mu_);
      auto it = table_.find(key);
      if (it != table_.end()) {
        it->second->touched = t;
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->s;
      }
      if (opts_.max_sessions <= 0) {
        counters_.refused.fetch_add(1);
        return nullptr;
      }
      // Only this loop adds sessions, so the limit cannot be raced past. A full table gives
      // up its least recently used session, whose place among the process's sessions passes
      // to the new one.
      if (static_cast<int64_t>(table_.size()) >= opts_.max_sessions) evicted = evict_locked();
    }
    if (evicted) {
      (void)evicted->conn->close();
      evicted->stop();
      counters_.evicted.fetch_add(1);
      if (opts_.evicted) opts_.evicted();
    } else {
      // A place among the process's sessions, held while the session is in the table.
      Admission a = places_.admit();
      if (!a.admitted) {
        counters_.refused.fetch_add(1);
        log_refused(log, Kind::udp, a);
        return nullptr;
      }
    }
    auto conn = dial_(client);
    if (!conn || !*conn) {
      places_.release();
      local_failed(conn ? Error("the local socket could not be opened") : conn.error());
      return nullptr;
    }
    auto s = std::make_shared<Session>(*this, key, client, std::move(*conn), t);
    {
      MutexLock lk(mu_);
      lru_.push_front(Entry{key, s, t});
      table_.emplace(std::string_view(lru_.front().key), lru_.begin());
      handlers_++;
    }
    counters_.active.fetch_add(1);
    counters_.total.fetch_add(1);
    loop_->add(s);
    return s;
  }

  // Takes the least recently used session out of a table that is not empty, keeping its place
  // among the process's. An entry at the back whose session has had an answer since it was
  // last moved goes to the front instead (at most once per entry per eviction): each such move
  // is paid for by an answer, so an eviction costs O(1) amortised.
  std::shared_ptr<Session> evict_locked() REQUIRES(mu_) {
    for (size_t moved = 0, n = lru_.size(); !lru_.empty(); moved++) {
      auto e = std::prev(lru_.end());
      const int64_t last = e->s->last.load();
      if (last > e->touched && moved < n) {
        e->touched = last;
        lru_.splice(lru_.begin(), lru_, e);
        continue;
      }
      std::shared_ptr<Session> s = std::move(e->s);
      table_.erase(e->key);
      lru_.erase(e);
      counters_.active.fetch_sub(1);
      return s;
    }
    return nullptr;
  }

  void shutdown() {
    if (sweeper_) sweeper_->stop();
    MutexLock lk(mu_);
    for (Entry& e : lru_) {
      counters_.active.fetch_sub(1);
      places_.release();
      (void)e.s->conn->close();
      e.s->stop();
    }
    table_.clear();
    lru_.clear();
    // Each session and the sweeper end on their loop threads.
    while (handlers_ > 0) none_.wait(mu_);
  }

  PacketConn& socket_;
  DatagramDialer dial_;
  Counters& counters_;
  const UdpOptions opts_;
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Sweeper> sweeper_;
  ServicePlaces places_{Kind::udp};  // this service's share of the process's sessions

  Mutex mu_;
  CondVar none_;
  Entries lru_ GUARDED_BY(mu_);
  // Keyed by the entries' own keys, which stay put while the entry is in the list.
  std::unordered_map<std::string_view, Entries::iterator> table_ GUARDED_BY(mu_);
  int64_t handlers_ GUARDED_BY(mu_) = 0;  // sessions and sweeper not yet ended
};

void Session::run() {
  if (finished_) return;
  if (!started_) {
    started_ = true;
    fd_ = conn->hold_fd();
    if (fd_ >= 0) {
      // Level-triggered: one datagram per run, the next run when epoll finds more. Draining
      // to EAGAIN would cost a read that finds nothing after nearly every answer.
      if (!watch_fd(fd_, /*edge=*/false)) {
        conn->release_fd();
        fd_ = -1;
      }
    } else {
      std::weak_ptr<Handler> self = weak_from_this();
      (void)conn->watch([self] {
        if (auto h = self.lock()) h->post();
      });
    }
  }
  if (stopping_.load(std::memory_order_acquire)) return finish();
  // One buffer for all the sessions of a loop thread: a datagram is passed on at once.
  thread_local std::unique_ptr<char[]> buf(new char[kDatagramBuffer]);
  const int per_run = fd_ >= 0 ? 1 : kDatagramsPerRun;
  for (int i = 0; i < per_run; i++) {
    auto n = conn->read_some(buf.get(), kDatagramBuffer);
    if (!n) {
      if (is_would_block(n.error())) return;
      if (!is_refused(n.error())) break;  // the local socket failed or was closed
      // An earlier datagram found nothing listening; the socket stays usable for the next.
      relay_.local_failed(n.error());
      if (fd_ >= 0) return;  // level-triggered: epoll tells of what comes next
      if (i == per_run - 1) return post();
      continue;
    }
    last.store(relay_.now());
    if (!relay_.socket().write_to(buf.get(), *n, client_)) break;
    answered.store(true, std::memory_order_relaxed);
    relay_.counters().out.fetch_add(static_cast<int64_t>(*n));
    if (i == per_run - 1) {
      if (fd_ < 0) post();  // a watcher tells only of what is new: go on from here
      return;
    }
  }
  relay_.remove(key_, std::static_pointer_cast<Session>(shared_from_this()));
  finish();
}

void Session::finish() {
  finished_ = true;
  if (started_) {
    if (fd_ >= 0) {
      unwatch_fd(fd_);
      conn->release_fd();
      fd_ = -1;
    } else {
      (void)conn->watch({});
    }
  }
  (void)conn->close();
  retire();
  relay_.ended();
}

void Sweeper::run() {
  if (stopping_.load(std::memory_order_acquire)) {
    retire();
    relay_.ended();
    return;
  }
  if (started_) {
    for (auto& [key, s] : relay_.stale()) relay_.remove(key, s);
  }
  started_ = true;
  run_at(std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(tick_));
}

}  // namespace

void serve_udp(PacketConn& socket, DatagramDialer dial, Counters& counters, UdpOptions options,
               LogFn log) {
  UdpRelay relay(socket, std::move(dial), counters, options);
  relay.run(log);
}

}  // namespace harbrix::relay
