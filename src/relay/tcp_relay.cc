#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "relay/limits.h"
#include "relay/os_net.h"
#include "relay/relay.h"
#include "relay/task.h"
#include "relay/task_set.h"

namespace harbrix::relay {

namespace {

// Hands bytes to w and adds what w accepted to n, also when w failed part way.
struct CountingWriter {
  StreamConn& w;
  std::atomic<int64_t>& n;
  StreamConn::WriteResult write(const void* buf, size_t len) {
    auto r = w.write(buf, len);
    n.fetch_add(static_cast<int64_t>(r.written), std::memory_order_relaxed);
    return r;
  }
};

// Copies src into dst until src ends or either side fails. At a clean end only dst's sending
// direction is closed, so the other direction goes on; on failure both are closed, which also
// ends the other direction.
void copy(StreamConn& src, StreamConn& dst, std::atomic<int64_t>& counter) {
  // Not value-initialised: an idle connection should not touch its buffer's pages.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  CountingWriter out{dst, counter};
  Error err;
  bool tried_splice = false;
  for (;;) {
    auto r = src.read(buf.get(), kCopyBuffer);
    if (!r) {
      if (!is_eof(r.error())) err = r.error();
      break;
    }
    if (*r == 0) continue;
    auto w = out.write(buf.get(), *r);
    if (w.err) {
      err = w.err;
      break;
    }
    if (*r == kCopyBuffer && !tried_splice) {
      // A full buffer means a bulk transfer. Between two kernel sockets the rest moves inside
      // the kernel; interactive and idle pairs never get there and cost no pipe.
      tried_splice = true;
      if (auto end = osnet::splice_stream(src, dst, counter)) {
        err = *end;
        break;
      }
    }
  }
  if (!err && dst.can_close_write()) {
    // It fails only when dst has already ended, which the other direction then sees itself.
    (void)dst.close_write();
    return;
  }
  (void)dst.close();
  (void)src.close();
}

// Relays one pair until both directions have ended, then closes both.
void pipe(StreamConn& tunnel, StreamConn& local, Counters& counters) {
  auto up = Task::start([&] { copy(tunnel, local, counters.in); });
  Result<Task> down =
      up ? Task::start([&] { copy(local, tunnel, counters.out); }) : fail(up.error());
  if (!up || !down) {
    // Without both directions the pair cannot be relayed.
    (void)tunnel.close();
    (void)local.close();
  }
  if (up) up->join();
  if (down) down->join();
  // Either may be closed already (by copy), so a closed error here says nothing.
  (void)tunnel.close();
  (void)local.close();
}

class TcpRelay {
 public:
  TcpRelay(StreamDialer dial, Counters& counters) : dial_(std::move(dial)), counters_(counters) {
    auto [ctx, cancel] = with_cancel(Context::background());
    base_ = ctx;
    cancel_ = cancel;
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
      Admission a = admit(Kind::tcp);
      if (!a.admitted) {
        // The process holds all it may: no thread for this one, and the client learns it now.
        counters_.refused.fetch_add(1);
        (void)(*accepted)->abort();
        log_refused(log, Kind::tcp, a);
        continue;
      }
      std::shared_ptr<StreamConn> conn = std::move(*accepted);
      tasks_.reap();
      track(conn.get());
      Error e = tasks_.start([this, conn] { handle(conn); });
      if (e) {
        // No thread for it: refuse the connection as a failed dial would.
        (void)conn->close();
        untrack(conn.get());
        release(Kind::tcp);
      }
    }
    shutdown();
  }

 private:
  void shutdown() {
    {
      MutexLock lk(mu_);
      closed_ = true;
      for (StreamConn* c : tracked_) (void)c->close();
    }
    // Dials in progress end now rather than at their deadline.
    cancel_();
    tasks_.join_all();
  }

  void track(StreamConn* c) {
    MutexLock lk(mu_);
    tracked_.insert(c);
  }
  void untrack(StreamConn* c) {
    MutexLock lk(mu_);
    tracked_.erase(c);
  }

  // Relays one accepted connection; gives its place among the process's connections back
  // when it is done, whichever way it ends.
  void handle(const std::shared_ptr<StreamConn>& tunnel) {
    struct Place {
      ~Place() { release(Kind::tcp); }
    } place;
    Result<std::unique_ptr<StreamConn>> dialled;
    {
      // The deadline bounds the dial only, never the relayed connection.
      auto [ctx, cancel] = with_timeout(base_, kDialTimeout);
      dialled = dial_(ctx, tunnel->remote_addr());
      cancel();
    }
    if (!dialled || !*dialled) {
      (void)tunnel->close();
      untrack(tunnel.get());
      return;
    }
    std::unique_ptr<StreamConn> local = std::move(*dialled);
    bool closed;
    {
      MutexLock lk(mu_);
      closed = closed_;
      if (!closed) tracked_.insert(local.get());
    }
    if (closed) {
      // Shutdown began during the dial and will not see this connection.
      (void)local->close();
      (void)tunnel->close();
      untrack(tunnel.get());
      return;
    }
    counters_.total.fetch_add(1);
    counters_.active.fetch_add(1);
    pipe(*tunnel, *local, counters_);
    counters_.active.fetch_sub(1);
    MutexLock lk(mu_);
    tracked_.erase(local.get());
    tracked_.erase(tunnel.get());
  }

  StreamDialer dial_;
  Counters& counters_;
  Context base_ = Context::background();
  CancelFn cancel_;

  Mutex mu_;
  std::unordered_set<StreamConn*> tracked_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  TaskSet tasks_;
};

}  // namespace

void serve_tcp(StreamListener& listener, StreamDialer dial, Counters& counters, LogFn log) {
  TcpRelay relay(std::move(dial), counters);
  relay.run(listener, log);
}

}  // namespace harbrix::relay
