#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/limits.h"
#include "relay/os_net.h"
#include "relay/relay.h"
#include "test_util.h"

namespace harbrix::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_all;

// Log lines captured from a relay.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](const std::string& m) {
      std::lock_guard lk(mu);
      lines.push_back(m);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

StreamOpener dial_port(uint16_t port) {
  return [port](const Addr&) { return osnet::open_tcp("127.0.0.1", port); };
}

// A relay on a loopback listener, served on its own thread; stop() closes the listener and
// waits for serve_tcp to return.
struct Relay {
  std::unique_ptr<StreamListener> ln;
  Counters counters;
  Lines log;
  std::thread thread;
  bool returned = false;

  explicit Relay(StreamOpener open, bool with_log = true, TcpOptions opts = {}) {
    ln = std::move(*osnet::listen_tcp("127.0.0.1", 0));
    LogFn fn = with_log ? log.fn() : LogFn{};
    thread = std::thread([this, open = std::move(open), fn, opts] {
      serve_tcp(*ln, open, counters, fn, opts);
    });
  }
  ~Relay() { stop(); }
  uint16_t port() const { return ln->local_addr().port; }
  std::unique_ptr<StreamConn> connect() {
    return std::move(*osnet::dial_tcp(Context::background(), "127.0.0.1", port()));
  }
  void stop() {
    if (thread.joinable()) {
      (void)ln->close();
      thread.join();
    }
  }
  void expect_counters(int64_t active, int64_t total, int64_t in, int64_t out) {
    EXPECT_EQ(counters.active.load(), active);
    EXPECT_EQ(counters.total.load(), total);
    EXPECT_EQ(counters.in.load(), in);
    EXPECT_EQ(counters.out.load(), out);
  }
};

// The local service's side: a listener whose connections the test accepts itself.
struct Service {
  std::unique_ptr<StreamListener> ln = std::move(*osnet::listen_tcp("127.0.0.1", 0));
  uint16_t port() const { return ln->local_addr().port; }
  std::unique_ptr<StreamConn> accept() { return std::move(*ln->accept()); }
};

// The peer reads end of stream or an error; either way the connection was closed on it.
bool sees_closed(StreamConn& c) {
  char b[16];
  auto n = c.read(b, sizeof b);
  return !n;
}

TEST(TcpRelay, HalfCloseEitherSideFirst) {
  const std::string request(200'000, 'q');  // several 32 KiB buffers
  const std::string answer = "answer";
  for (bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client half-closes first" : "service half-closes first");
    Service svc;
    Relay relay(dial_port(svc.port()));
    auto client = relay.connect();
    auto local = svc.accept();
    StreamConn& first = client_first ? *client : *local;
    StreamConn& second = client_first ? *local : *client;
    const std::string& first_says = client_first ? request : answer;
    const std::string& second_says = client_first ? answer : request;

    auto writer = std::async(std::launch::async, [&] {
      auto w = first.write(first_says.data(), first_says.size());
      Error ended = first.close_write();
      return w.err ? w.err : ended;
    });
    // The other side reads everything, then end of stream, and can still answer.
    auto got = read_all(second);
    EXPECT_FALSE(writer.get());
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.data.size(), first_says.size());
    ASSERT_FALSE(second.write(second_says.data(), second_says.size()).err);
    ASSERT_FALSE(second.close_write());
    auto back = read_all(first);
    EXPECT_FALSE(back.err) << back.err.message();
    EXPECT_EQ(back.data, second_says);

    // Both directions ended: the relay closes both connections and the pair is gone.
    ASSERT_TRUE(eventually([&] { return relay.counters.active.load() == 0; }));
    relay.expect_counters(0, 1, request.size(), answer.size());
    relay.stop();
    EXPECT_TRUE(relay.log.get().empty());
  }
}

// Bulk transfers between two kernel sockets move inside the kernel after the first full
// buffer; the bytes, their order, the counters and the half-close must be as with the copy loop.
TEST(TcpRelay, BulkBothWaysArrivesIntactAndCounted) {
  auto pattern = [](size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
      seed = seed * 1103515245u + 12345u;
      s[i] = static_cast<char>(seed >> 24);
    }
    return s;
  };
  const std::string up = pattern(6'000'000, 1), down = pattern(5'000'001, 2);
  Service svc;
  Relay relay(dial_port(svc.port()));
  auto client = relay.connect();
  auto local = svc.accept();
  auto send = [](StreamConn& c, const std::string& data) {
    return std::async(std::launch::async, [&c, &data] {
      // Uneven pieces, so reads see full and partial buffers.
      for (size_t at = 0; at < data.size();) {
        size_t n = std::min<size_t>(data.size() - at, 100'000 + at % 7'777);
        if (auto w = c.write(data.data() + at, n); w.err) return w.err;
        at += n;
      }
      return c.close_write();
    });
  };
  auto sent_up = send(*client, up);
  auto sent_down = send(*local, down);
  auto got_up = std::async(std::launch::async, [&] { return read_all(*local); });
  auto got_down = read_all(*client);
  EXPECT_FALSE(sent_up.get());
  EXPECT_FALSE(sent_down.get());
  auto at_local = got_up.get();
  EXPECT_FALSE(at_local.err) << at_local.err.message();
  EXPECT_FALSE(got_down.err) << got_down.err.message();
  EXPECT_TRUE(at_local.data == up) << at_local.data.size();
  EXPECT_TRUE(got_down.data == down) << got_down.data.size();
  ASSERT_TRUE(eventually([&] { return relay.counters.active.load() == 0; }));
  relay.expect_counters(0, 1, up.size(), down.size());
  relay.stop();
  EXPECT_TRUE(relay.log.get().empty());
}

TEST(TcpRelay, ClosingListenerDuringBulkTransferClosesThePair) {
  Service svc;
  Relay relay(dial_port(svc.port()));
  auto client = relay.connect();
  auto local = svc.accept();
  // The client writes until its connection is closed; the service reads until then.
  auto writer = std::async(std::launch::async, [&] {
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 100'000; i++)
      if (client->write(chunk.data(), chunk.size()).err) return true;
    return false;
  });
  char buf[64 * 1024];
  size_t seen = 0;
  while (seen < 4'000'000) {
    auto n = local->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    seen += *n;
  }
  relay.stop();  // returns only once the pair's tasks ended
  EXPECT_EQ(relay.counters.active.load(), 0);
  EXPECT_GE(relay.counters.in.load(), static_cast<int64_t>(seen));
  EXPECT_TRUE(writer.get());  // the relay's close reached the writing client
  for (;;) {  // the service sees its connection end after what was in flight
    auto n = local->read(buf, sizeof buf);
    if (!n) break;
  }
}

// A local connection whose reads fail as a reset connection's would.
struct ResetOnRead : StreamConn {
  std::unique_ptr<StreamConn> inner;
  explicit ResetOnRead(std::unique_ptr<StreamConn> c) : inner(std::move(c)) {}
  Result<size_t> read(void*, size_t) override { return fail(Error("read: connection reset")); }
  WriteResult write(const void* b, size_t n) override { return inner->write(b, n); }
  Error close_write() override { return inner->close_write(); }
  Error close() override { return inner->close(); }
  Addr remote_addr() const override { return inner->remote_addr(); }
  Addr local_addr() const override { return inner->local_addr(); }
  Result<size_t> read_some(void* b, size_t n) override {
    if (inner->opening()) return fail(would_block());
    return n == 0 ? inner->read_some(b, 0) : fail(Error("read: connection reset"));
  }
  Result<size_t> write_some(const void* b, size_t n) override { return inner->write_some(b, n); }
  bool watch(std::function<void()> fn) override { return inner->watch(std::move(fn)); }
  bool opening() const override { return inner->opening(); }
  int hold_fd() override { return inner->hold_fd(); }
  void release_fd() override { inner->release_fd(); }
};

// A local side that never opens, as a service that never answers: it only says would_block,
// until it is closed.
// `was_closed` outlives it, for the test to look at.
struct NeverOpens : StreamConn {
  explicit NeverOpens(std::shared_ptr<std::atomic<bool>> f) : was_closed(std::move(f)) {}
  std::shared_ptr<std::atomic<bool>> was_closed;
  std::mutex mu;
  std::function<void()> watcher;
  std::atomic<bool> closed{false};
  Result<size_t> read(void*, size_t) override { return fail(Error("not for the loop")); }
  WriteResult write(const void*, size_t) override { return {0, Error("not for the loop")}; }
  Error close_write() override { return {}; }
  Error close() override {
    closed = true;
    *was_closed = true;
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      fn = watcher;
    }
    if (fn) fn();
    return {};
  }
  Addr remote_addr() const override { return {"127.0.0.1", 1}; }
  Addr local_addr() const override { return {}; }
  Result<size_t> read_some(void*, size_t) override {
    return closed ? fail(net_closed()) : fail(would_block());
  }
  Result<size_t> write_some(const void*, size_t) override {
    return closed ? fail(net_closed()) : fail(would_block());
  }
  bool watch(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    watcher = std::move(fn);
    return true;
  }
  bool opening() const override { return !closed; }
};

TEST(TcpRelay, ErrorInOneDirectionClosesBoth) {
  Service svc;
  StreamOpener dial = [&](const Addr&) -> Result<std::unique_ptr<StreamConn>> {
    auto c = osnet::open_tcp("127.0.0.1", svc.port());
    if (!c) return c;
    return std::make_unique<ResetOnRead>(std::move(*c));
  };
  Relay relay(dial);
  auto client = relay.connect();
  auto local = svc.accept();
  // Neither peer half-closed, yet both see their connection end.
  EXPECT_TRUE(sees_closed(*client));
  EXPECT_TRUE(sees_closed(*local));
  ASSERT_TRUE(eventually([&] { return relay.counters.active.load() == 0; }));
  relay.stop();
  relay.expect_counters(0, 1, 0, 0);
  EXPECT_TRUE(relay.log.get().empty());
}

TEST(TcpRelay, RefusedDialClosesTunnelSideAtOnce) {
  uint16_t dead_port;
  {
    Service gone;
    dead_port = gone.port();
  }
  Relay relay(dial_port(dead_port));
  auto client = relay.connect();
  auto start = Clock::now();
  EXPECT_TRUE(sees_closed(*client));
  EXPECT_LT(Clock::now() - start, 5s);
  relay.stop();
  relay.expect_counters(0, 0, 0, 0);
  EXPECT_TRUE(relay.log.get().empty());
}

TEST(TcpRelay, ConnectionPastTheProcessLimitIsResetAndCounted) {
  testing::LimitsFor one_connection({1, limits().udp});
  Service svc;
  Relay relay(dial_port(svc.port()));
  auto held = relay.connect();
  auto local = svc.accept();
  ASSERT_FALSE(held->write("hi", 2).err);
  char b[2];
  ASSERT_TRUE(local->read(b, 2));
  // The second is reset, not ended cleanly: before its dial has returned, or as the end of its
  // first read. A relay that took it on would leave it hanging, which the guard cuts short
  // after 5 s.
  auto refused = osnet::dial_tcp(Context::background(), "127.0.0.1", relay.port());
  Error why = refused ? Error() : refused.error();
  if (refused) {
    std::promise<void> read_done;
    std::thread guard([&, f = read_done.get_future()] {
      if (f.wait_for(5s) == std::future_status::timeout) (void)(*refused)->close();
    });
    char buf[16];
    auto n = (*refused)->read(buf, sizeof buf);
    read_done.set_value();
    guard.join();
    ASSERT_FALSE(n);
    why = n.error();
  }
  EXPECT_NE(why.message().find(std::strerror(ECONNRESET)), std::string::npos) << why.message();
  EXPECT_EQ(relay.counters.refused.load(), 1);
  relay.stop();
  relay.expect_counters(0, 1, 2, 0);
  EXPECT_EQ(relay.log.get(), std::vector<std::string>{"relay: refused 1 tcp connection: the process already holds 1, its limit"});
}

TEST(TcpRelay, ALocalSideThatNeverOpensIsClosedAtTheDialLimit) {
  // The limit is 10 s unless set; here it is short, so the test need not wait.
  EXPECT_EQ(TcpOptions{}.dial_timeout, kDialTimeout);
  std::mutex mu;
  std::vector<std::string> failures;
  TcpOptions opts;
  opts.dial_timeout = 200ms;
  opts.dial_failed = [&](const Error& e) {
    std::lock_guard lk(mu);
    failures.push_back(e.message());
  };
  auto local_closed = std::make_shared<std::atomic<bool>>(false);
  Relay relay([&](const Addr&) -> Result<std::unique_ptr<StreamConn>> {
    return std::unique_ptr<StreamConn>(std::make_unique<NeverOpens>(local_closed));
  }, true, opts);
  auto before = Clock::now();
  auto client = relay.connect();
  EXPECT_TRUE(sees_closed(*client));
  EXPECT_GE(Clock::now() - before, 200ms);
  ASSERT_TRUE(eventually([&] { return local_closed->load(); }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].find("context deadline exceeded") != std::string::npos) << failures[0];
  }
  relay.stop();
  relay.expect_counters(0, 0, 0, 0);
}

TEST(TcpRelay, ClosingListenerClosesAllPairs) {
  constexpr int N = 5;
  Service svc;
  Relay relay(dial_port(svc.port()));
  std::vector<std::unique_ptr<StreamConn>> clients, locals;
  for (int i = 0; i < N; i++) {
    clients.push_back(relay.connect());
    locals.push_back(svc.accept());
    ASSERT_FALSE(clients.back()->write("hi", 2).err);
    char b[2];
    ASSERT_TRUE(locals.back()->read(b, 2));
  }
  ASSERT_TRUE(eventually([&] { return relay.counters.active.load() == N; }));
  relay.stop();  // returns only after every pair's task ended
  relay.expect_counters(0, N, 2 * N, 0);
  for (int i = 0; i < N; i++) {
    EXPECT_TRUE(sees_closed(*clients[i])) << i;
    EXPECT_TRUE(sees_closed(*locals[i])) << i;
  }
  EXPECT_TRUE(relay.log.get().empty()) << relay.log.get()[0];
}

TEST(TcpRelay, DialInProgressAtShutdownIsClosedAndNotCounted) {
  std::atomic<int> failures{0};
  TcpOptions opts;
  opts.dial_failed = [&](const Error&) { failures++; };
  auto local_closed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> opened{false};
  Relay relay([&](const Addr&) -> Result<std::unique_ptr<StreamConn>> {
    opened = true;
    return std::unique_ptr<StreamConn>(std::make_unique<NeverOpens>(local_closed));
  }, true, opts);
  auto client = relay.connect();
  ASSERT_TRUE(eventually([&] { return opened.load(); }));
  relay.stop();  // well before the 10 s limit
  EXPECT_TRUE(local_closed->load());
  EXPECT_TRUE(sees_closed(*client));
  relay.expect_counters(0, 0, 0, 0);
  EXPECT_EQ(failures.load(), 0);  // shutting down is not the service's failure
}

// How a peer's connection ended for it, as its reads show.
enum class Seen { in_order_end, reset, other };

std::string name(Seen s) {
  return s == Seen::in_order_end ? "in-order end" : s == Seen::reset ? "reset" : "other";
}

struct Ending {
  std::string data;  // what was read before the end
  Seen seen = Seen::other;
  std::string why;   // the error that ended the reads
};

Ending ending_of(const Error& e) {
  Ending end;
  if (!e) {
    end.seen = Seen::in_order_end;
    return end;
  }
  end.why = e.message();
  end.seen = end.why.find(std::strerror(ECONNRESET)) != std::string::npos ? Seen::reset : Seen::other;
  return end;
}

// Reads c to its end. A peer that is never told that its connection ended is cut off after 5 s
// and then counts as `other`.
Ending read_to_end(StreamConn& c) {
  std::promise<void> done;
  std::thread guard([&c, f = done.get_future()] {
    if (f.wait_for(5s) == std::future_status::timeout) (void)c.close();
  });
  auto r = read_all(c);
  done.set_value();
  guard.join();
  Ending end = ending_of(r.err);
  end.data = r.data;
  return end;
}

// A local connection whose writes fail (as a socket's whose peer went away would); the rest,
// its reset included, is the real socket's.
struct FailingWrites : StreamConn {
  std::unique_ptr<StreamConn> inner;
  explicit FailingWrites(std::unique_ptr<StreamConn> c) : inner(std::move(c)) {}
  Result<size_t> read(void* b, size_t n) override { return inner->read(b, n); }
  WriteResult write(const void*, size_t) override { return {0, Error("write: broken pipe")}; }
  Error close_write() override { return inner->close_write(); }
  Error close() override { return inner->close(); }
  Error abort() override { return inner->abort(); }
  Addr remote_addr() const override { return inner->remote_addr(); }
  Addr local_addr() const override { return inner->local_addr(); }
  Result<size_t> read_some(void* b, size_t n) override { return inner->read_some(b, n); }
  Result<size_t> write_some(const void*, size_t) override {
    if (inner->opening()) return fail(would_block());
    return fail(Error("write: broken pipe"));
  }
  bool watch(std::function<void()> fn) override { return inner->watch(std::move(fn)); }
  bool opening() const override { return inner->opening(); }
  int hold_fd() override { return inner->hold_fd(); }
  void release_fd() override { inner->release_fd(); }
};

// Each way a pair can end, and what its two peers see: when either side fails, when the local
// side never opens, or when the relay stops while data is on its way, both peers are reset, so
// that neither takes a cut stream for a whole one; only a pair whose directions both ended in
// order ends in order for both.
TEST(TcpRelay, EachWayAPairEndsAsBothPeersSeeIt) {
  enum class Local { service, failing_writes, never_opens };
  // What each peer saw; nothing for the peer that ended the connection itself, or for a
  // local side that never opened.
  struct Sides {
    std::optional<Ending> client, local;
  };
  struct Row {
    const char* what;
    Local local;
    std::function<Sides(Relay&, Service&)> run;
    std::optional<Seen> client, local_sees;  // what each peer should see
    std::optional<std::string> client_data;  // what the client reads before its end
  };
  // Writes to the client until the connection fails; how the service's writes ended.
  auto download = [](StreamConn& local) {
    return std::async(std::launch::async, [&local] {
      std::string chunk(64 * 1024, 'd');
      for (int i = 0; i < 100'000; i++)
        if (auto w = local.write(chunk.data(), chunk.size()); w.err) return ending_of(w.err);
      return Ending{};
    });
  };
  const std::vector<Row> rows = {
      {"the local service resets", Local::service,
       [](Relay& relay, Service& svc) {
         auto client = relay.connect();
         auto local = svc.accept();
         EXPECT_FALSE(client->write("ask", 3).err);
         char b[3];
         EXPECT_TRUE(local->read(b, 3));
         EXPECT_FALSE(local->write("partial", 7).err);
         EXPECT_FALSE(local->abort());
         return Sides{read_to_end(*client), {}};
       },
       Seen::reset, {}, "partial"},
      {"the tunnel client resets", Local::service,
       [](Relay& relay, Service& svc) {
         auto client = relay.connect();
         auto local = svc.accept();
         EXPECT_FALSE(client->write("ask", 3).err);
         char b[3];
         EXPECT_TRUE(local->read(b, 3));
         EXPECT_FALSE(client->abort());
         return Sides{{}, read_to_end(*local)};
       },
       {}, Seen::reset, ""},
      {"a write to the local side fails", Local::failing_writes,
       [](Relay& relay, Service& svc) {
         auto client = relay.connect();
         auto local = svc.accept();
         EXPECT_FALSE(client->write("ask", 3).err);
         auto at_local = std::async(std::launch::async, [&] { return read_to_end(*local); });
         Ending at_client = read_to_end(*client);
         return Sides{at_client, at_local.get()};
       },
       Seen::reset, Seen::reset, ""},
      {"the local side does not open within the dial limit", Local::never_opens,
       [](Relay& relay, Service&) {
         auto client = relay.connect();
         return Sides{read_to_end(*client), {}};
       },
       Seen::reset, {}, ""},
      {"the relay stops with data in flight", Local::service,
       [&download](Relay& relay, Service& svc) {
         auto client = relay.connect();  // downloads, and reads nothing yet
         auto local = svc.accept();
         auto writes = download(*local);
         EXPECT_TRUE(eventually([&] { return relay.counters.out.load() > (1 << 20); }));
         relay.stop();
         Ending at_client = read_to_end(*client);
         EXPECT_GT(at_client.data.size(), 0u);  // what had reached it, then the reset
         return Sides{at_client, writes.get()};
       },
       Seen::reset, Seen::reset, std::nullopt},
      {"both directions end in order", Local::service,
       [](Relay& relay, Service& svc) {
         auto client = relay.connect();
         auto local = svc.accept();
         EXPECT_FALSE(client->write("ask", 3).err);
         EXPECT_FALSE(client->close_write());
         Ending at_local = read_to_end(*local);
         EXPECT_FALSE(local->write("answer", 6).err);
         EXPECT_FALSE(local->close_write());
         return Sides{read_to_end(*client), at_local};
       },
       Seen::in_order_end, Seen::in_order_end, "answer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Service svc;
    TcpOptions opts;
    opts.dial_timeout = 200ms;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    StreamOpener open = [&, local = row.local](const Addr&) -> Result<std::unique_ptr<StreamConn>> {
      if (local == Local::never_opens) return std::unique_ptr<StreamConn>(std::make_unique<NeverOpens>(gone));
      auto c = osnet::open_tcp("127.0.0.1", svc.port());
      if (!c || local == Local::service) return c;
      return std::unique_ptr<StreamConn>(std::make_unique<FailingWrites>(std::move(*c)));
    };
    Relay relay(open, true, opts);
    Sides seen = row.run(relay, svc);
    ASSERT_EQ(seen.client.has_value(), row.client.has_value());
    ASSERT_EQ(seen.local.has_value(), row.local_sees.has_value());
    if (row.client) {
      EXPECT_EQ(name(seen.client->seen), name(*row.client)) << seen.client->why;
      if (row.client_data) {
        EXPECT_EQ(seen.client->data, *row.client_data);
      }
    }
    if (row.local_sees) {
      EXPECT_EQ(name(seen.local->seen), name(*row.local_sees)) << seen.local->why;
    }
    ASSERT_TRUE(eventually([&] { return relay.counters.active.load() == 0; }));
    relay.stop();
    EXPECT_TRUE(relay.log.get().empty());
  }
}

// A listener that fails with an error of its own (not the closed error).
struct FailingListener : StreamListener {
  Result<std::unique_ptr<StreamConn>> accept() override { return fail(Error("accept: boom")); }
  Error close() override { return {}; }
  Addr local_addr() const override { return {}; }
};

TEST(TcpRelay, AcceptFailureLogsOnceAndOnlyWithLogFunction) {
  FailingListener ln;
  Counters c;
  Lines log;
  serve_tcp(ln, dial_port(1), c, log.fn());
  EXPECT_EQ(log.get(), std::vector<std::string>{"relay: accept stopped: accept: boom"});

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  serve_tcp(ln, dial_port(1), c, LogFn{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.total.load(), 0);
}

}  // namespace
}  // namespace harbrix::relay
