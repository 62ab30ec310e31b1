// How a relayed connection ends for the client at the edge and for the local service, with the
// run loop serving over a real node: a failure on either side, the agent stopping and the agent
// moving to another edge while a download is on its way reset both peers, and the reset from
// the agent's stack reaches the edge before the agent's device closes; a connection whose two
// directions both ended in order ends in order for both.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>

#include "../agent/panel_replies.h"
#include "faults.h"
#include "netstack/stack.h"
#include "standin.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;
using standin::PanelStandin;
using testing::BackgroundRun;
using testing::Conf;
using testing::EdgeNode;
using testing::eventually;
using testing::kConfig;
using testing::kRegister;
using testing::LogLines;
using testing::ok;
using testing::tcp_service;

// How a peer's connection ended for it.
enum class Seen { in_order_end, reset, other };

std::string name(Seen s) {
  return s == Seen::in_order_end ? "in-order end" : s == Seen::reset ? "reset" : "other";
}

struct Ending {
  std::string data;  // what was read before the end
  Seen seen = Seen::other;
  std::string why;   // the error that ended the reads or writes
};

// A reset as the edge's stack reports it, or as the kernel does to the local service.
Ending ending_of(const Error& e) {
  Ending end;
  if (!e) {
    end.seen = Seen::in_order_end;
    return end;
  }
  end.why = e.message();
  bool reset = e.is(netstack::connection_reset()) ||
               end.why.find(std::strerror(ECONNRESET)) != std::string::npos;
  end.seen = reset ? Seen::reset : Seen::other;
  return end;
}

// Reads c to its end. A peer that is never told that its connection ended is cut off after 5 s
// and then counts as `other`.
Ending read_to_end(StreamConn& c) {
  std::promise<void> done;
  std::thread guard([&c, f = done.get_future()] {
    if (f.wait_for(5s) == std::future_status::timeout) (void)c.close();
  });
  auto r = testing::read_all(c);
  done.set_value();
  guard.join();
  Ending end = ending_of(r.err);
  end.data = r.data;
  return end;
}

constexpr uint16_t kPort = 80;

// The run loop serving one service on a real node behind edge `a`; edge `b` is where the panel
// can move the agent to.
struct Rig {
  wg::Key agent_key = wg::generate_key().value();
  wg::Key key_a = wg::generate_key().value(), key_b = wg::generate_key().value();
  EdgeNode a{key_a, "10.71.0.1", agent_key.public_key(), "10.71.0.2"};
  EdgeNode b{key_b, "10.71.0.1", agent_key.public_key(), "10.71.0.2"};
  std::unique_ptr<StreamListener> service = osnet::listen_tcp("127.0.0.1", 0).value();
  Conf at_a, at_b;
  PanelStandin panel;
  LogLines log;
  std::unique_ptr<ClientPanel> client_panel;
  std::unique_ptr<BackgroundRun> run;
  std::mutex mu;
  Agent* current = nullptr;  // the run loop's, as it tells

  Rig() {
    at_a.address = "10.71.0.2";
    at_a.edge_key = key_a.public_key().string();
    at_a.edge_address = "10.71.0.1";
    at_a.endpoint = a.endpoint();
    at_a.services = "[" + tcp_service("web", kPort, service->local_addr().port) + "]";
    at_b = at_a;
    at_b.edge_key = key_b.public_key().string();
    at_b.endpoint = b.endpoint();
    EXPECT_FALSE(panel.start());
    panel.set_reply(kRegister, ok(at_a));
    panel.set_reply(kConfig, ok(at_a));
    client_panel = std::make_unique<ClientPanel>(control::make_client(panel.url(), "hx_test_key"));
    RunConfig rc;
    rc.private_key = agent_key;
    rc.poll = 20ms;
    rc.retry = 20ms;
    rc.logf = log.fn();
    rc.on_agent = [this](Agent* a) {
      std::lock_guard lk(mu);
      current = a;
    };
    run = std::make_unique<BackgroundRun>(*client_panel, rc);
  }
  // Relayed connections of the service now; -1 without a current agent.
  int64_t active() {
    std::lock_guard lk(mu);
    if (!current) return -1;
    auto t = current->traffic("web");
    return t ? t->tcp.active : -1;
  }
  ~Rig() { (void)run->stop(); }

  // A client at edge a, once the agent serves, and the local service's side of it.
  struct Relayed {
    std::unique_ptr<StreamConn> client, local;
  };
  Relayed connect() {
    Relayed r;
    EXPECT_TRUE(eventually([&] { return (r.client = a.connect(kPort)) != nullptr; }));
    if (!r.client) return r;
    auto l = service->accept();
    EXPECT_TRUE(l);
    if (l) r.local = std::move(*l);
    return r;
  }
  // The local service writes to the client until its connection fails; how its writes ended.
  static std::future<Ending> download(StreamConn& local) {
    return std::async(std::launch::async, [&local] {
      std::string chunk(64 * 1024, 'd');
      for (int i = 0; i < 100'000; i++)
        if (auto w = local.write(chunk.data(), chunk.size()); w.err) return ending_of(w.err);
      return Ending{};
    });
  }
  // The client at edge a has read the first `n` bytes of a download: the download is on its
  // way through the tunnel.
  static bool first_bytes(StreamConn& client, size_t n) {
    std::string buf(n, '\0');
    for (size_t got = 0; got < n;) {
      auto r = client.read(buf.data() + got, n - got);
      if (!r) return false;
      got += *r;
    }
    return true;
  }
};

TEST(Resets, EachWayARelayedConnectionEndsAsBothPeersSeeIt) {
  // What each peer saw; nothing for the peer that ended the connection itself.
  struct Sides {
    std::optional<Ending> client, local;
  };
  struct Row {
    const char* what;
    std::function<Sides(Rig&)> run;
    std::optional<Seen> client, local;  // what each peer should see
    std::optional<std::string> client_data;
  };
  const std::vector<Row> rows = {
      {"the local service resets",
       [](Rig& rig) {
         auto r = rig.connect();
         if (!r.local) return Sides{};
         EXPECT_FALSE(r.client->write("ask", 3).err);
         char b[3];
         EXPECT_TRUE(r.local->read(b, 3));
         EXPECT_FALSE(r.local->write("partial", 7).err);
         EXPECT_FALSE(r.local->abort());
         return Sides{read_to_end(*r.client), {}};
       },
       Seen::reset, {}, "partial"},
      {"the client at the edge resets",
       [](Rig& rig) {
         auto r = rig.connect();
         if (!r.local) return Sides{};
         EXPECT_FALSE(r.client->write("ask", 3).err);
         char b[3];
         EXPECT_TRUE(r.local->read(b, 3));
         EXPECT_FALSE(r.client->abort());
         return Sides{{}, read_to_end(*r.local)};
       },
       {}, Seen::reset, std::nullopt},
      {"the agent stops with a download on its way",
       [](Rig& rig) {
         auto r = rig.connect();
         if (!r.local) return Sides{};
         auto writes = Rig::download(*r.local);
         // Then the client reads no more for a while: its window fills, more waits behind it.
         EXPECT_TRUE(Rig::first_bytes(*r.client, 64 * 1024));
         EXPECT_FALSE(rig.run->stop());
         return Sides{read_to_end(*r.client), writes.get()};
       },
       Seen::reset, Seen::reset, std::nullopt},
      {"the panel moves the agent to another edge with a download on its way",
       [](Rig& rig) {
         auto r = rig.connect();
         if (!r.local) return Sides{};
         auto writes = Rig::download(*r.local);
         EXPECT_TRUE(Rig::first_bytes(*r.client, 64 * 1024));
         rig.panel.set_reply(kConfig, ok(rig.at_b));
         EXPECT_TRUE(rig.log.wait_prefix("the connection to the edge changed: reconnected (" +
                                         rig.b.endpoint() + ")"));
         Ending at_client = read_to_end(*r.client);
         // The new edge is served.
         EXPECT_TRUE(eventually([&] { return rig.b.connect(kPort) != nullptr; }));
         return Sides{at_client, writes.get()};
       },
       Seen::reset, Seen::reset, std::nullopt},
      {"the agent stops after both directions ended, its answer still on its way",
       [](Rig& rig) {
         auto r = rig.connect();
         if (!r.local) return Sides{};
         EXPECT_FALSE(r.client->write("ask", 3).err);
         EXPECT_FALSE(r.client->close_write());
         EXPECT_EQ(read_to_end(*r.local).data, "ask");
         // More than the client's window (256 KiB at first), less than what the agent's stack
         // takes in beyond it: the relay hands over all of it and its end, and the pair is
         // done while the client, reading nothing yet, has not had all of it.
         const std::string answer(384 * 1024, 'a');
         EXPECT_FALSE(r.local->write(answer.data(), answer.size()).err);
         EXPECT_FALSE(r.local->close());
         EXPECT_TRUE(eventually([&] { return rig.active() == 0; }));
         EXPECT_FALSE(rig.run->stop());
         Ending at_client = read_to_end(*r.client);
         EXPECT_LT(at_client.data.size(), answer.size());
         return Sides{at_client, {}};
       },
       Seen::reset, {}, std::nullopt},
      {"both directions end in order",
       [](Rig& rig) {
         auto r = rig.connect();
         if (!r.local) return Sides{};
         EXPECT_FALSE(r.client->write("ask", 3).err);
         EXPECT_FALSE(r.client->close_write());
         Ending at_local = read_to_end(*r.local);
         EXPECT_EQ(at_local.data, "ask");
         EXPECT_FALSE(r.local->write("answer", 6).err);
         EXPECT_FALSE(r.local->close_write());
         return Sides{read_to_end(*r.client), at_local};
       },
       Seen::in_order_end, Seen::in_order_end, "answer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig;
    ASSERT_TRUE(rig.log.wait_prefix("connected as"));
    Sides seen = row.run(rig);
    ASSERT_EQ(seen.client.has_value(), row.client.has_value());
    ASSERT_EQ(seen.local.has_value(), row.local.has_value());
    if (row.client) {
      EXPECT_EQ(name(seen.client->seen), name(*row.client)) << seen.client->why;
      if (row.client_data) {
        EXPECT_EQ(seen.client->data, *row.client_data);
      }
    }
    if (row.local) {
      EXPECT_EQ(name(seen.local->seen), name(*row.local)) << seen.local->why;
    }
  }
}

}  // namespace
}  // namespace harbrix::agent
