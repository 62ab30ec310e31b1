// The metrics address over real loopback sockets: the exposition at /metrics, 404 elsewhere.
#include "agent/metrics.h"

#include <gtest/gtest.h>

#include "relay/os_net.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;

// The whole answer to `request`; empty when nothing answers.
std::string ask(uint16_t port, const std::string& request) {
  auto [ctx, cancel] = with_timeout(Context::background(), 5s);
  auto c = osnet::dial_tcp(ctx, "127.0.0.1", port);
  cancel();
  if (!c) return "";
  if ((*c)->write(request.data(), request.size()).err) return "";
  std::string got;
  char buf[4096];
  for (int i = 0; i < 10000; ++i) {
    auto n = (*c)->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  (void)(*c)->close();
  return got;
}

TEST(Metrics, OnlyTheMetricsPathAnswersTheMetrics) {
  auto l = osnet::listen_tcp("127.0.0.1", 0).value();
  const uint16_t port = l->local_addr().port;
  ASSERT_FALSE(l->close());
  auto m = Metrics::start("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(m) << m.error().message();
  const std::string metrics_head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n";
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
      "Connection: close\r\n\r\nnot found\n";
  struct Case {
    std::string request;
    bool metrics;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /metrics?name[]=harbrix_connected HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", false},
      {"GET /metricsx HTTP/1.1\r\n\r\n", false},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", false},
      {"GET /other/metrics HTTP/1.1\r\n\r\n", false},
      {"nonsense\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string got = ask(port, c.request);
    if (c.metrics) {
      EXPECT_EQ(got.rfind(metrics_head, 0), 0u) << got;
      EXPECT_NE(got.find("\r\n\r\n# HELP harbrix_connected "), std::string::npos) << got;
      EXPECT_NE(got.find("\nharbrix_connected 0\n"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, not_found);
    }
  }
}

}  // namespace
}  // namespace harbrix::agent
