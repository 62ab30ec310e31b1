// The relays on a stack listener and socket, dialling a service on the operating system's
// sockets: the path every relayed connection takes in the agent.
#include <gtest/gtest.h>

#include <thread>

#include "../relay/test_util.h"
#include "netstack/pipe.h"
#include "netstack/stack.h"
#include "relay/os_net.h"
#include "relay/relay.h"

using namespace std::chrono_literals;

namespace harbrix::netstack {
namespace {

using relay::testing::eventually;
using relay::testing::read_all;

TEST(RelayOverStack, TcpThroughTheStackToAnOsService) {
  auto edge = Stack::create("10.61.0.1").value();
  auto agent = Stack::create("10.61.0.2").value();
  Pipe pipe(*edge, *agent);

  // The local service: answers every request with its bytes reversed, after the request ends.
  auto service = osnet::listen_tcp("127.0.0.1", 0).value();
  uint16_t service_port = service->local_addr().port;
  std::thread service_thread([&] {
    for (int i = 0; i < 2; ++i) {
      auto c = service->accept();
      if (!c) return;
      auto req = read_all(**c);
      std::string answer(req.data.rbegin(), req.data.rend());
      (*c)->write(answer.data(), answer.size());
      (*c)->close();
    }
  });

  auto listener = agent->listen_tcp(80).value();
  relay::Counters counters;
  std::thread relay_thread([&] {
    relay::serve_tcp(*listener, [&](const Context& ctx, const Addr&) { return osnet::dial_tcp(ctx, "127.0.0.1", service_port); },
                     counters, {});
  });

  std::string request(300000, 'x');
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    auto c = edge->dial_tcp(ctx, Addr{"10.61.0.2", 80}).value();
    ASSERT_FALSE(c->write(request.data(), request.size()).err);
    ASSERT_FALSE(c->close_write());  // half-close: the answer still comes back
    auto got = read_all(*c);
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.data, std::string(request.rbegin(), request.rend()));
    c->close();
  }
  EXPECT_TRUE(eventually([&] { return counters.active == 0; }));
  EXPECT_EQ(counters.total, 2);
  EXPECT_EQ(counters.in, 2 * static_cast<int64_t>(request.size()));
  EXPECT_EQ(counters.out, 2 * static_cast<int64_t>(request.size()));

  listener->close();
  relay_thread.join();
  service->close();
  service_thread.join();
}

TEST(RelayOverStack, UdpSessionsThroughTheStack) {
  auto edge = Stack::create("fd61::1").value();
  auto agent = Stack::create("fd61::2").value();
  Pipe pipe(*edge, *agent);

  // The local service echoes and prefixes each datagram with the port it came from.
  auto service = osnet::listen_udp("127.0.0.1", 0).value();
  uint16_t service_port = service->local_addr().port;
  std::thread service_thread([&] {
    char buf[2048];
    for (;;) {
      auto r = service->read_from(buf, sizeof buf);
      if (!r) return;
      std::string answer = std::to_string(r->second.port) + ":" + std::string(buf, r->first);
      service->write_to(answer.data(), answer.size(), r->second);
    }
  });

  auto socket = agent->listen_udp(53).value();
  relay::Counters counters;
  std::thread relay_thread([&] {
    relay::serve_udp(*socket, [&](const Addr&) { return osnet::dial_udp("127.0.0.1", service_port); }, counters, {}, {});
  });

  auto a = edge->listen_udp(0).value();
  auto b = edge->listen_udp(0).value();
  std::string from_a, from_b;
  for (auto [client, out] : {std::pair{a.get(), &from_a}, std::pair{b.get(), &from_b}}) {
    client->write_to("hi", 2, Addr{"fd61::2", 53});
    char buf[128];
    auto r = client->read_from(buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->second, (Addr{"fd61::2", 53}));
    *out = std::string(buf, r->first);
  }
  // Two clients are two sessions: two local ports.
  EXPECT_NE(from_a.substr(0, from_a.find(':')), from_b.substr(0, from_b.find(':')));
  EXPECT_EQ(from_a.substr(from_a.find(':')), ":hi");
  EXPECT_EQ(counters.total, 2);

  socket->close();
  relay_thread.join();
  EXPECT_EQ(counters.active, 0);
  service->close();
  service_thread.join();
}

}  // namespace
}  // namespace harbrix::netstack
