#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "relay/limits.h"
#include "relay/loop.h"
#include "relay/relay.h"

namespace harbrix::relay {

namespace {

class TcpRelay;

std::atomic<int64_t> g_copy_bytes{0};

// A direction's copy buffer, counted in usage().copy_bytes while it exists.
class CopyBuffer {
 public:
  ~CopyBuffer() { reset(); }
  explicit operator bool() const { return p_ != nullptr; }
  char* get() const { return p_.get(); }
  void make() {
    if (p_) return;
    p_.reset(new char[kCopyBuffer]);  // not zeroed: pages touched as used
    g_copy_bytes.fetch_add(kCopyBuffer, std::memory_order_relaxed);
  }
  void reset() {
    if (!p_) return;
    p_.reset();
    g_copy_bytes.fetch_sub(kCopyBuffer, std::memory_order_relaxed);
  }

 private:
  std::unique_ptr<char[]> p_;
};

// One relayed connection: the tunnel side, the local side being opened or open, and a
// direction each way. Runs on one loop thread; a buffer exists only while bytes are on their
// way through it.
class Pair final : public Handler {
 public:
  Pair(TcpRelay& relay, std::unique_ptr<StreamConn> tunnel, std::unique_ptr<StreamConn> local,
       Counters& counters, std::chrono::steady_clock::time_point dial_deadline)
      : relay_(relay),
        tunnel_(std::move(tunnel)),
        local_(std::move(local)),
        up_{tunnel_.get(), local_.get(), &counters.in, {}},
        down_{local_.get(), tunnel_.get(), &counters.out, {}},
        dial_deadline_(dial_deadline) {}

  // From any thread: ends the pair at its next run.
  void stop() {
    stopping_.store(true, std::memory_order_release);
    post();
  }

  void run() override;

 private:
  struct Direction {
    StreamConn* src;
    StreamConn* dst;
    std::atomic<int64_t>* counter;
    CopyBuffer buf;
    size_t off = 0, len = 0;
    size_t cap = 0;          // what dst could take when the last read began
    bool src_ended = false;  // src's end of stream read
    bool src_failed = false; // src failed behind bytes still to write
    bool top_up = false;     // the last read was short: read once more before writing
    bool done = false;       // dst's sending direction closed after it
  };
  enum class Step { waiting, failed };

  // How a pair ends: both directions ended in order (each peer has read its end of stream
  // already), or cut short (a failure, the dial limit, the relay stopping), when both peers
  // are reset, so that neither takes what it got for the whole stream.
  enum class End { in_order, cut };

  void start();
  Step pump(Direction& d);
  void finish(End how);
  void watch(StreamConn& c, int& fd);
  void unwatch(StreamConn& c, int& fd);

  TcpRelay& relay_;
  std::unique_ptr<StreamConn> tunnel_, local_;
  Direction up_, down_;
  std::chrono::steady_clock::time_point dial_deadline_;
  std::atomic<bool> stopping_{false};
  bool started_ = false, opened_ = false, finished_ = false, timed_ = false;
  int tunnel_fd_ = -1, local_fd_ = -1;
};

class TcpRelay {
 public:
  TcpRelay(StreamOpener open, Counters& counters, TcpOptions o)
      : open_(std::move(open)), counters_(counters), opts_(std::move(o)), loop_(Loop::acquire()) {
    if (opts_.dial_timeout <= std::chrono::nanoseconds::zero()) opts_.dial_timeout = kDialTimeout;
  }

  void run(StreamListener& listener, const LogFn& log) {
    (void)limits();  // the system's bounds are read before the first connection arrives
    for (;;) {
      auto accepted = listener.accept();
      if (!accepted) {
        if (!is_closed(accepted.error())) logf(log, "relay: accept stopped: %v", accepted.error());
        break;
      }
      if (!*accepted) continue;
      Admission a = places_.admit();
      if (!a.admitted) {
        // The process (or this service) holds all it may, and the client learns it now.
        counters_.refused.fetch_add(1);
        (void)(*accepted)->abort();
        log_refused(log, Kind::tcp, a);
        continue;
      }
      std::unique_ptr<StreamConn> tunnel = std::move(*accepted);
      auto local = open_(tunnel->remote_addr());
      if (!local || !*local) {
        dial_failed(local ? Error("dial: no connection") : local.error());
        (void)tunnel->close();
        places_.release();
        continue;
      }
      // Not make_shared: the dial limit's timer holds a weak reference for up to its 10 s, and
      // with one allocation that would keep the whole finished pair's memory as long.
      std::shared_ptr<Pair> pair(new Pair(*this, std::move(tunnel), std::move(*local), counters_,
                                          std::chrono::steady_clock::now() +
                                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.dial_timeout)));
      {
        MutexLock lk(mu_);
        pairs_.insert(pair.get());
      }
      loop_->add(pair);
    }
    shutdown();
  }

  void dial_failed(const Error& why) {
    if (opts_.dial_failed) opts_.dial_failed(why);
  }

  // A pair is done: its place among the process's connections is given back.
  void done(Pair* p) {
    places_.release();
    MutexLock lk(mu_);
    pairs_.erase(p);
    if (pairs_.empty()) empty_.notify_all();
  }

 private:
  void shutdown() {
    MutexLock lk(mu_);
    for (Pair* p : pairs_) p->stop();
    while (!pairs_.empty()) empty_.wait(mu_);
  }

  StreamOpener open_;
  Counters& counters_;
  TcpOptions opts_;
  std::shared_ptr<Loop> loop_;
  ServicePlaces places_{Kind::tcp};  // this service's share of the process's connections

  Mutex mu_;
  CondVar empty_;
  std::unordered_set<Pair*> pairs_ GUARDED_BY(mu_);

  friend class Pair;
};

void Pair::watch(StreamConn& c, int& fd) {
  fd = c.hold_fd();
  if (fd >= 0) {
    if (!watch_fd(fd)) {
      c.release_fd();
      fd = -1;
    }
    return;
  }
  std::weak_ptr<Handler> self = weak_from_this();
  (void)c.watch([self] {
    if (auto h = self.lock()) h->post();
  });
}

void Pair::unwatch(StreamConn& c, int& fd) {
  if (fd >= 0) {
    unwatch_fd(fd);
    c.release_fd();
    fd = -1;
  } else {
    (void)c.watch({});
  }
}

void Pair::start() {
  started_ = true;
  watch(*tunnel_, tunnel_fd_);
  watch(*local_, local_fd_);
}

void Pair::run() {
  if (finished_) return;
  if (!started_) start();
  if (stopping_.load(std::memory_order_acquire)) return finish(End::cut);
  if (!opened_) {
    if (local_->opening()) {
      // A timer only for a local side not open at once (on loopback most are).
      if (!timed_) {
        timed_ = true;
        run_at(dial_deadline_);
      }
      if (std::chrono::steady_clock::now() >= dial_deadline_) {
        relay_.dial_failed(
            Error::wrap("dial tcp " + local_->remote_addr().string(), context_deadline_exceeded()));
        return finish(End::cut);
      }
      // What the tunnel side sends meanwhile, its end included, waits in its own receive
      // buffer: nothing is read from it before the local side can take it.
      return;
    }
    // Open, or failed to open: a failure shows in the first call on it.
    char probe;
    auto r = local_->read_some(&probe, 0);
    if (!r && !is_would_block(r.error()) && !is_eof(r.error())) {
      // Refused: the client learns it from a connection closed before any byte.
      relay_.dial_failed(r.error());
      return finish(End::in_order);
    }
    opened_ = true;
    relay_.counters_.total.fetch_add(1);
    relay_.counters_.active.fetch_add(1);
  }
  if (pump(up_) == Step::failed || pump(down_) == Step::failed) return finish(End::cut);
  if (up_.done && down_.done) finish(End::in_order);
}

Pair::Step Pair::pump(Direction& d) {
  if (d.done) return Step::waiting;
  // src read would_block in this call: what comes later is news that runs the pair again.
  bool drained = false;
  for (;;) {
    if (d.len == 0 && !d.src_ended && !d.src_failed) {
      if (drained) {
        d.buf.reset();
        return Step::waiting;
      }
      // Only what dst can take now is read: a peer that takes nothing leaves its bytes in
      // src's own buffers, bounded there, and the pair holds no copy of them.
      d.cap = std::min(kCopyBuffer, d.dst->write_room());
      if (d.cap == 0) {
        d.buf.reset();
        return Step::waiting;
      }
      d.buf.make();
      auto r = d.src->read_some(d.buf.get(), d.cap);
      if (!r) {
        if (is_would_block(r.error())) {
          d.buf.reset();  // nothing on its way: an idle pair holds no buffer
          return Step::waiting;
        }
        if (!is_eof(r.error())) return Step::failed;
        d.src_ended = true;
        d.buf.reset();
      } else {
        d.off = 0;
        d.len = *r;
        d.top_up = *r < d.cap;
      }
    }
    if (d.len > 0) {
      // What a short read left behind may be the end of the stream: a service that answers
      // and closes (HTTP with "Connection: close") has its last bytes and its end read
      // together, so the end can leave with them, in one segment. A peer that saw the bytes
      // first would often close before our FIN reached it, and hold the port pair in
      // TIME_WAIT on its side.
      if (d.top_up) {
        d.top_up = false;
        size_t end = d.off + d.len;
        auto r = d.src->read_some(d.buf.get() + end, d.cap - end);
        if (r) {
          d.len += *r;
        } else if (is_eof(r.error())) {
          d.src_ended = true;
        } else if (is_would_block(r.error())) {
          drained = true;
        } else {
          d.src_failed = true;
        }
      }
      auto w = d.src_ended ? d.dst->write_some_last(d.buf.get() + d.off, d.len)
                           : d.dst->write_some(d.buf.get() + d.off, d.len);
      if (!w) return is_would_block(w.error()) ? Step::waiting : Step::failed;
      d.counter->fetch_add(static_cast<int64_t>(*w), std::memory_order_relaxed);
      d.off += *w;
      d.len -= *w;
      continue;
    }
    if (d.src_failed) return Step::failed;
    if (d.src_ended) {
      // At a clean end only dst's sending direction is closed; the other direction goes on.
      if (!d.dst->can_close_write() || d.dst->close_write()) return Step::failed;
      d.buf.reset();
      d.done = true;
      return Step::waiting;
    }
  }
}

// Both sides are closed now, or reset when the pair was cut short. A kernel socket's
// descriptor is let go of first, so that its reset leaves at once.
void Pair::finish(End how) {
  finished_ = true;
  if (started_) {
    unwatch(*tunnel_, tunnel_fd_);
    unwatch(*local_, local_fd_);
  }
  if (how == End::cut) {
    (void)tunnel_->abort();
    (void)local_->abort();
  } else {
    (void)tunnel_->close();
    (void)local_->close();
  }
  up_.buf.reset();
  down_.buf.reset();
  if (opened_) relay_.counters_.active.fetch_sub(1);
  retire();
  relay_.done(this);
}

}  // namespace

int64_t copy_bytes_held() { return g_copy_bytes.load(std::memory_order_relaxed); }

void serve_tcp(StreamListener& listener, StreamOpener open, Counters& counters, LogFn log,
               TcpOptions options) {
  TcpRelay relay(std::move(open), counters, options);
  relay.run(listener, log);
}

}  // namespace harbrix::relay
