/*
 * Checks how a protocol word becomes a tcp and a udp flag or an error, and how unset UDP options
 * are filled in; both are plain calls, with no relay running.
 */
#include <gtest/gtest.h>

#include "relay/relay.h"

namespace harbrix::relay {
namespace {

TEST(Protocols, Words) {
  struct Case {
    std::string word;
    bool tcp, udp;
    std::string err;
  };
  // The match is exact: capitals or a trailing space make a word unknown, and both flags stay
  // false. The message escapes the word, so a newline in it cannot break the line.
  const Case cases[] = {
      {"tcp", true, false, ""},
      {"udp", false, true, ""},
      {"both", true, true, ""},
      {"TCP", false, false, "unknown protocol \"TCP\" (use tcp, udp or both)"},
      {"tcp ", false, false, "unknown protocol \"tcp \" (use tcp, udp or both)"},
      {"", false, false, "unknown protocol \"\" (use tcp, udp or both)"},
      {"a\"b\n", false, false, "unknown protocol \"a\\\"b\\n\" (use tcp, udp or both)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto p = protocols(c.word);
    EXPECT_EQ(p.tcp, c.tcp);
    EXPECT_EQ(p.udp, c.udp);
    EXPECT_EQ(p.err ? p.err.message() : "", c.err);
  }
}

TEST(UdpOptions, WithDefaultsReplacesOnlyZero) {
  using namespace std::chrono_literals;
  auto d = with_defaults({});
  EXPECT_EQ(d.idle, 180s);
  EXPECT_EQ(d.max_sessions, 4096);
  EXPECT_EQ(d.unanswered_idle, 30s);
  // Negative values count as set and are kept; unanswered_idle follows idle down, as -5ns is below
  // its usual 30s.
  auto k = with_defaults({-5ns, -1});
  EXPECT_EQ(k.idle, -5ns);
  EXPECT_EQ(k.max_sessions, -1);
  EXPECT_EQ(k.unanswered_idle, -5ns);
  auto s = with_defaults({250ms, 3});
  EXPECT_EQ(s.idle, 250ms);
  EXPECT_EQ(s.max_sessions, 3);
  EXPECT_EQ(s.unanswered_idle, 250ms);  // never longer than idle
}

}  // namespace
}  // namespace harbrix::relay
