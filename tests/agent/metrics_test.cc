// The metrics address over real loopback sockets: the exposition at /metrics, 404 elsewhere,
// many clients at once, and a process out of descriptors.
#include "agent/metrics.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "descriptors.h"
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

uint16_t free_port() {
  auto l = osnet::listen_tcp("127.0.0.1", 0).value();
  const uint16_t port = l->local_addr().port;
  (void)l->close();
  return port;
}

// A plain blocking socket connected to the metrics port; -1 when it fails. Reads on it give up
// after 20 s, so that a test against a server that does not answer ends.
int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

// Everything up to the server's close.
std::string read_all(int fd) {
  std::string got;
  char buf[4096];
  for (int i = 0; i < 10000; ++i) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Whether the server still holds the connection open without having answered.
bool held_open(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

const char kScrape[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
const char kMetricsHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n";

TEST(Metrics, OnlyTheMetricsPathAnswersTheMetrics) {
  const uint16_t port = free_port();
  auto m = Metrics::start("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(m) << m.error().message();
  const std::string metrics_head = kMetricsHead;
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

// Idle and slow clients are served beside a scrape: it is answered while they are all still
// waiting for their own deadline.
TEST(Metrics, SlowClientsDelayNoScrape) {
  const uint16_t port = free_port();
  auto m = Metrics::start("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(m) << m.error().message();
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) ASSERT_TRUE(send_all(fd, "GET /metr"));  // half a request, the rest never
    slow.push_back(fd);
  }
  int scrape = connect_to(port);
  ASSERT_GE(scrape, 0);
  ASSERT_TRUE(send_all(scrape, kScrape));
  std::string got = read_all(scrape);
  close(scrape);
  EXPECT_EQ(got.rfind(kMetricsHead, 0), 0u) << got;
  EXPECT_NE(got.find("\nharbrix_connected 0\n"), std::string::npos) << got;
  int waiting = 0;
  for (int fd : slow) waiting += held_open(fd);
  EXPECT_EQ(waiting, 8) << "the scrape waited for slow clients to be dropped";
  // Their deadline ends them, answered or not.
  for (int fd : slow) {
    EXPECT_EQ(read_all(fd), "");
    close(fd);
  }
}

// One deadline covers the whole request: a client that sends a byte now and then is cut off
// when it runs out, however often it sends.
TEST(Metrics, ATricklingClientIsCutOffAtItsDeadline) {
  const uint16_t port = free_port();
  auto m = Metrics::start("127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(300));
  ASSERT_TRUE(m) << m.error().message();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string req = kScrape;
  size_t sent = 0;
  bool cut = false;
  for (; sent < req.size() && !cut; ++sent) {
    std::this_thread::sleep_for(100ms);
    cut = !held_open(fd);
    if (!cut) ASSERT_TRUE(send_all(fd, req.substr(sent, 1)));
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(sent, req.size());
  EXPECT_EQ(read_all(fd), "");
  close(fd);
  // And the next scrape is answered.
  EXPECT_EQ(ask(port, kScrape).rfind(kMetricsHead, 0), 0u);
}

// With no descriptor left the server cannot take a pending connection: it must rest rather
// than poll the same connection again and again, and answer it once descriptors are back.
TEST(Metrics, OutOfDescriptorsItRestsAndAnswersLater) {
  const uint16_t port = free_port();
  // A first thread, so that a sanitizer's own helper thread is there before the count.
  std::thread([] {}).join();
  const std::set<int> before = testing::thread_ids();
  auto m = Metrics::start("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(m) << m.error().message();
  std::set<int> added;
  for (int tid : testing::thread_ids())
    if (!before.count(tid)) added.insert(tid);
  ASSERT_EQ(added.size(), 1u);
  testing::ThreadTicks ticks(*added.begin());
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  const long t0 = ticks.now();
  ASSERT_GE(t0, 0);
  {
    testing::NoNewDescriptors none;
    ASSERT_TRUE(none.ok());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : clients) {
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_TRUE(send_all(fd, kScrape));
    }
    // The server's thread is watched for a second: spinning it would take the whole of it.
    std::this_thread::sleep_for(1s);
    const long t1 = ticks.now();
    EXPECT_LT(t1 - t0, sysconf(_SC_CLK_TCK) / 10) << "ticks in 1 s with no descriptor left";
    for (int fd : clients) EXPECT_TRUE(held_open(fd));
  }
  for (int fd : clients) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got = read_all(fd);
    EXPECT_EQ(got.rfind(kMetricsHead, 0), 0u) << got;
    close(fd);
  }
}

}  // namespace
}  // namespace harbrix::agent
