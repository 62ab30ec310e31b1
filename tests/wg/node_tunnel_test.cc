// Two real nodes over loopback UDP, one playing the edge: TCP and UDP through the tunnel.
#include <gtest/gtest.h>

#include <thread>

#include "wg/device/interfaces.h"
#include "wg/node.h"

using namespace std::chrono_literals;

namespace harbrix::wg {
namespace {

struct Pair {
  std::shared_ptr<Node> edge, agent;
};

Pair connect_pair(const char* edge_ip, const char* agent_ip, BindFactory agent_bind = {}) {
  Key ek = generate_key().value(), ak = generate_key().value();
  Options eo;
  eo.private_key = ek;
  eo.address = parse_ip(edge_ip).value();
  Options ao;
  ao.private_key = ak;
  ao.address = parse_ip(agent_ip).value();
  ao.bind = std::move(agent_bind);
  Pair p{new_node(eo).value(), new_node(ao).value()};
  // The agent knows the edge's endpoint and keeps the tunnel alive; the edge learns the
  // agent's endpoint from its first authenticated packet.
  EXPECT_FALSE(p.edge->set_peers({Peer{ak.public_key(), ao.address, "", 0}}));
  EXPECT_FALSE(p.agent->set_peers(
      {Peer{ek.public_key(), eo.address, "127.0.0.1:" + std::to_string(p.edge->listen_port()), 25}}));
  return p;
}

// Appends to out until it holds n bytes. Each read asks for no more than is still missing, so
// bytes after the n-th stay in the stream for the caller. A failed ASSERT leaves just this
// function: the caller goes on with a short string and its own comparison fails.
void read_exact(StreamConn& c, std::string& out, size_t n) {
  char buf[65536];
  while (out.size() < n) {
    auto r = c.read(buf, std::min(sizeof buf, n - out.size()));
    ASSERT_TRUE(r) << r.error().message();
    out.append(buf, *r);
  }
}

TEST(NodeTunnel, TcpAndUdpBothWays) {
  for (auto [edge_ip, agent_ip] : {std::pair{"10.77.0.1", "10.77.0.2"}, std::pair{"fd77::1", "fd77::2"}}) {
    Pair p = connect_pair(edge_ip, agent_ip);
    // Listening before the edge dials means that the connection cannot arrive before there is
    // something to accept it.
    auto listener = p.agent->net().listen_tcp(p.agent->address(), 8080).value();
    std::string payload(3 << 20, '\0');
    // The first term repeats every 256 bytes. The second adds one for each 4096-byte block, so
    // byte 0 is 0 and byte 4096 is 1, and swapped or repeated blocks show up in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + (i >> 12));

    std::thread server([&] {
      auto c = listener->accept();
      ASSERT_TRUE(c) << c.error().message();
      std::string got;
      read_exact(**c, got, payload.size());
      EXPECT_TRUE(got == payload);
      auto w = (*c)->write(got.data(), got.size());  // echo it back
      EXPECT_FALSE(w.err);
      EXPECT_FALSE((*c)->close_write());
      char b;
      // After exactly the payload, the next read must be the end of the stream. This proves that
      // the client's close_write crossed the tunnel and that no extra bytes followed, while the
      // other direction could still carry the echo.
      EXPECT_TRUE(is_eof((*c)->read(&b, 1).error()));
      EXPECT_FALSE((*c)->close());
    });
    // Bounds the dial, handshake included, to 20 seconds. The reads and writes that follow are not
    // under this context.
    auto [ctx, cancel] = with_timeout(Context::background(), 20s);
    auto c = p.edge->net().dial_tcp(ctx, Addr{agent_ip, 8080});
    ASSERT_TRUE(c) << c.error().message();
    // Writes from its own thread so that this one can read the echo while the sending side is
    // still finishing.
    std::thread writer([&] {
      EXPECT_FALSE((*c)->write(payload.data(), payload.size()).err);
      EXPECT_FALSE((*c)->close_write());
    });
    std::string back;
    read_exact(**c, back, payload.size());
    EXPECT_TRUE(back == payload);
    writer.join();
    server.join();
    EXPECT_FALSE((*c)->close());

    // UDP: the agent's socket sees the edge's address and answers it.
    auto usock = p.agent->net().listen_udp(p.agent->address(), 5353).value();
    // Port 0 lets the stack choose. The agent answers to whatever address it saw, so the test does
    // not need to know the number.
    auto client = p.edge->net().listen_udp(p.edge->address(), 0).value();
    std::thread answer([&] {
      char buf[2048];
      auto r = usock->read_from(buf, sizeof buf);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->second.ip, edge_ip);
      usock->write_to(buf, r->first, r->second);
    });
    client->write_to("ping", 4, Addr{agent_ip, 5353});
    char buf[16];
    auto r = client->read_from(buf, sizeof buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(buf, r->first), "ping");
    answer.join();
    EXPECT_FALSE(listener->close());
    p.agent->close();
    p.edge->close();
  }
}

// What one write sends leaves the agent together: several datagrams per system call, runs of
// full segments as one segmented message.
TEST(NodeTunnel, TheSegmentsOfAWriteLeaveInFewSystemCalls) {
  auto counters = std::make_shared<UdpBindCounters>();
  Pair p = connect_pair("10.79.0.1", "10.79.0.2", [counters] {
    UdpBindOptions o;
    o.counters = counters;
    return make_udp_bind(o);
  });
  auto listener = p.agent->net().listen_tcp(p.agent->address(), 8080).value();
  std::string payload(4 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + (i >> 10));
  std::thread server([&] {
    auto c = listener->accept();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE((*c)->write(payload.data(), payload.size()).err);
    EXPECT_FALSE((*c)->close_write());
    char b;
    EXPECT_TRUE(is_eof((*c)->read(&b, 1).error()));
    EXPECT_FALSE((*c)->close());
  });
  auto [ctx, cancel] = with_timeout(Context::background(), 20s);
  auto c = p.edge->net().dial_tcp(ctx, Addr{"10.79.0.2", 8080});
  ASSERT_TRUE(c) << c.error().message();
  uint64_t calls0 = counters->send_calls.load(), sent0 = counters->datagrams_sent.load();
  std::string got;
  read_exact(**c, got, payload.size());
  EXPECT_TRUE(got == payload);
  EXPECT_FALSE((*c)->close());
  server.join();
  uint64_t calls = counters->send_calls.load() - calls0, sent = counters->datagrams_sent.load() - sent0;
  EXPECT_GT(counters->segmented_sends.load(), 0u);
  EXPECT_GT(sent, 2 * calls) << sent << " datagrams in " << calls << " calls";
  EXPECT_FALSE(listener->close());
  p.agent->close();
  p.edge->close();
}

TEST(NodeTunnel, CloseEndsEverythingOpenOnTheNode) {
  Pair p = connect_pair("10.78.0.1", "10.78.0.2");
  auto listener = p.agent->net().listen_tcp(p.agent->address(), 80).value();
  // The accept has no client coming, so it can return just because the node is closed. If close
  // left it waiting, the join below would hang.
  std::thread blocked([&] { EXPECT_FALSE(listener->accept()); });
  // Gives the thread time to be inside accept before the close. The expected result is the same if
  // it gets there late.
  std::this_thread::sleep_for(20ms);
  p.agent->close();
  blocked.join();
  // net() can still be called on a closed node, but new listeners are refused.
  EXPECT_FALSE(p.agent->net().listen_tcp(p.agent->address(), 81));
  p.edge->close();
}

}  // namespace
}  // namespace harbrix::wg
