// The live view's socket: private to its user, answered to many clients at once, gone when
// the view is.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/live_view.h"
#include "descriptors.h"

namespace harbrix::agent {
namespace {

struct TempDir {
  TempDir() {
    char t[] = "/tmp/harbrix-live-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

TEST(LiveView, AnswersEveryClientAndGoesAway) {
  TempDir dir;
  const std::string sock = dir.path + "/a.sock";
  {
    auto v = LiveView::start(sock, "/etc/x/agent.json");
    ASSERT_TRUE(v) << v.error().message();
    struct stat st;
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string want = "{\"pid\":" + std::to_string(getpid()) +
                             ",\"settings\":\"/etc/x/agent.json\",\"connected\":false,\"services\":[]}\n";
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&] {
        for (int k = 0; k < 25; ++k) {
          auto got = fetch_live_view(sock);
          if (got && *got == want) ++good;
        }
      });
    // Meanwhile the run loop hands agents over (none here: the view of "not connected").
    for (int k = 0; k < 100; ++k) (*v)->set_agent(nullptr);
    for (auto& t : clients) t.join();
    EXPECT_EQ(good, 100);
  }
  struct stat st;
  EXPECT_NE(lstat(sock.c_str(), &st), 0);
  EXPECT_FALSE(fetch_live_view(sock));
}

// A socket left behind by an agent that was killed is replaced; any other file is not.
TEST(LiveView, ReplacesAStaleSocketOnly) {
  TempDir dir;
  const std::string sock = dir.path + "/a.sock";
  {
    // What a killed agent leaves: a bound socket file that nothing listens on.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.data(), sock.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  {
    auto v = LiveView::start(sock, "s");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE(fetch_live_view(sock));
  }
  const std::string plain = dir.path + "/plain";
  std::system(("touch '" + plain + "'").c_str());
  EXPECT_FALSE(LiveView::start(plain, "s"));
  EXPECT_EQ(access(plain.c_str(), F_OK), 0);
}

// With no descriptor left the view cannot take a pending client: it rests rather than poll the
// same client again and again, and answers it once descriptors are back.
TEST(LiveView, OutOfDescriptorsItRestsAndAnswersLater) {
  TempDir dir;
  const std::string sock = dir.path + "/a.sock";
  // A first thread, so that a sanitizer's own helper thread is there before the count.
  std::thread([] {}).join();
  const std::set<int> before = testing::thread_ids();
  auto v = LiveView::start(sock, "s");
  ASSERT_TRUE(v) << v.error().message();
  std::set<int> added;
  for (int tid : testing::thread_ids())
    if (!before.count(tid)) added.insert(tid);
  ASSERT_EQ(added.size(), 1u);
  testing::ThreadTicks ticks(*added.begin());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, sock.data(), sock.size());
  const long t0 = ticks.now();
  ASSERT_GE(t0, 0);
  {
    testing::NoNewDescriptors none;
    ASSERT_TRUE(none.ok());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The view's thread is watched for a second: spinning it would take the whole of it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(ticks.now() - t0, sysconf(_SC_CLK_TCK) / 10) << "ticks in 1 s with no descriptor left";
  }
  std::string got;
  char buf[4096];
  for (int i = 0; i < 1000; ++i) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_EQ(got.rfind("{\"pid\":" + std::to_string(getpid()) + ",", 0), 0u) << got;
}

}  // namespace
}  // namespace harbrix::agent
