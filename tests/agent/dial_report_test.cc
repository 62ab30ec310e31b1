// The failed-dial lines of a service: the first failure at once, then at most one line a
// minute with the count since the last line, on a clock the test moves.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "agent/dial_report.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;

TEST(DialReport, OneLineAMinuteWithTheCountSinceTheLast) {
  Clock::time_point now{};
  std::vector<std::string> lines;
  DialReport r("web", "127.0.0.1:8080", [&](const std::string& m) { lines.push_back(m); }, [&] { return now; });
  const Error refused("dial tcp 127.0.0.1:8080: connect: " + std::string(std::strerror(ECONNREFUSED)));
  const Error timeout("dial tcp 127.0.0.1:8080: context deadline exceeded");
  const Error other("dial tcp 127.0.0.1:8080: connect: " + std::string(std::strerror(ENETUNREACH)));

  // step: advance the clock by `after`, then fail with `why` (or flush when why is empty).
  struct Step {
    std::chrono::seconds after;
    const Error* why;
    std::string line;  // the line logged by this step, empty for none
  };
  std::vector<Step> steps = {
      {0s, &refused, "web: 127.0.0.1:8080 refused 1 connection: nothing listens there"},
      {10s, &refused, ""},
      {20s, &refused, ""},
      {20s, nullptr, ""},  // flush before the minute is up: nothing
      {11s, nullptr, "web: 127.0.0.1:8080 refused 2 connections: nothing listens there"},
      {30s, nullptr, ""},  // nothing pending
      {10s, &timeout, ""},
      {25s, &timeout, "web: 127.0.0.1:8080 failed 2 connections: no answer within 10s"},
      {61s, &other, "web: 127.0.0.1:8080 failed 1 connection: dial tcp 127.0.0.1:8080: connect: " +
                        std::string(std::strerror(ENETUNREACH))},
  };
  int64_t failures = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    now += steps[i].after;
    size_t before = lines.size();
    if (steps[i].why) {
      r.failed(*steps[i].why);
      ++failures;
    } else {
      r.flush();
    }
    if (steps[i].line.empty()) {
      EXPECT_EQ(lines.size(), before) << lines.back();
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), steps[i].line);
    }
    EXPECT_EQ(r.total(), failures);
  }
}

// At stop, what was counted since the last line is written whatever the time; nothing when
// nothing is pending.
TEST(DialReport, FinishWritesWhatIsPending) {
  Clock::time_point now{};
  std::vector<std::string> lines;
  DialReport r("web", "127.0.0.1:8080", [&](const std::string& m) { lines.push_back(m); }, [&] { return now; });
  const Error refused("dial tcp 127.0.0.1:8080: connect: " + std::string(std::strerror(ECONNREFUSED)));
  r.finish();
  EXPECT_TRUE(lines.empty());
  for (int i = 0; i < 3; ++i) r.failed(refused);
  now += 5s;
  r.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"web: 127.0.0.1:8080 refused 1 connection: nothing listens there",
                                             "web: 127.0.0.1:8080 refused 2 connections: nothing listens there"}));
  r.finish();
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(r.total(), 3);
}

// A UDP service's report counts datagrams, in the same rhythm.
TEST(DialReport, DatagramsRefusedAreCountedTheSameWay) {
  Clock::time_point now{};
  std::vector<std::string> lines;
  DialReport r("dns", "127.0.0.1:5353", [&](const std::string& m) { lines.push_back(m); }, [&] { return now; },
               "datagram");
  const Error refused("read udp 127.0.0.1:40000->127.0.0.1:5353: " + std::string(std::strerror(ECONNREFUSED)));
  r.failed(refused);
  for (int i = 0; i < 12; ++i) {
    now += 1s;
    r.failed(refused);
  }
  now += 50s;
  r.flush();
  r.failed(Error("dial udp 127.0.0.1:5353: socket: " + std::string(std::strerror(EMFILE))));
  now += 60s;
  r.flush();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "dns: 127.0.0.1:5353 refused 1 datagram: nothing listens there",
                       "dns: 127.0.0.1:5353 refused 12 datagrams: nothing listens there",
                       "dns: 127.0.0.1:5353 failed 1 datagram: dial udp 127.0.0.1:5353: socket: " +
                           std::string(std::strerror(EMFILE)),
                   }));
  EXPECT_EQ(r.total(), 14);
}

TEST(DialReport, OutsideTextIsEscaped) {
  std::vector<std::string> lines;
  DialReport r("we\nb", "127.0.0.1:1", [&](const std::string& m) { lines.push_back(m); });
  r.failed(Error("odd\x1b[2Jreason"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "we\\nb: 127.0.0.1:1 failed 1 connection: odd\\x1b[2Jreason");
}

TEST(DialReport, NoLogFunctionStillCounts) {
  DialReport r("web", "127.0.0.1:1", nullptr);
  r.failed(Error("x"));
  r.failed(Error("x"));
  EXPECT_EQ(r.total(), 2);
}

// Counted events (a UDP service's evicted sessions): the same minute, and the count since the
// last line in each line, the rest written when the service stops.
TEST(CountReport, OneLineAMinuteAndTheRestAtTheEnd) {
  Clock::time_point now{};
  std::vector<std::string> lines;
  CountReport r([](int64_t n) { return "dns: evicted " + std::to_string(n); },
                [&](const std::string& m) { lines.push_back(m); }, [&] { return now; });
  struct Step {
    std::chrono::seconds after;
    int adds;  // 0: flush
    std::vector<std::string> lines;  // all the lines so far
  };
  std::vector<Step> steps = {
      {0s, 1, {"dns: evicted 1"}},
      {1s, 5, {"dns: evicted 1"}},
      {58s, 0, {"dns: evicted 1"}},  // 59 s: not yet
      {1s, 0, {"dns: evicted 1", "dns: evicted 5"}},
      {10s, 0, {"dns: evicted 1", "dns: evicted 5"}},  // nothing pending
      {70s, 1, {"dns: evicted 1", "dns: evicted 5", "dns: evicted 1"}},
      {1s, 3, {"dns: evicted 1", "dns: evicted 5", "dns: evicted 1"}},
  };
  int64_t total = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    now += steps[i].after;
    if (steps[i].adds == 0) r.flush();
    for (int k = 0; k < steps[i].adds; ++k) r.add();
    total += steps[i].adds;
    EXPECT_EQ(lines, steps[i].lines);
    EXPECT_EQ(r.total(), total);
  }
  r.finish();
  EXPECT_EQ(lines.back(), "dns: evicted 3");
  r.finish();  // nothing more
  EXPECT_EQ(lines.size(), 4u);
}

}  // namespace
}  // namespace harbrix::agent
