/*
 * Checks the path of a service entry from the agent's config to a usable address. services_from
 * turns config entries into Service values, judges only the ids and ports, and gathers the refused
 * entries into one error beside the list. validate is the stricter test of a single Service and
 * also checks the protocol word. The last two tests pin how local_address joins host and port and
 * what equality compares.
 */
#include "agent/service.h"

#include <gtest/gtest.h>

namespace harbrix::agent {
namespace {

control::AgentConfig config_of(std::vector<control::AgentService> s) {
  control::AgentConfig c;
  c.services = std::move(s);
  return c;
}

TEST(ServicesFrom, TakesGoodEntriesInOrderAndReportsTheRest) {
  // The entries sit on both sides of the port range 1 to 65535: 1 and 65535 pass, while 0, -1, -7
  // and 65536 fail. Good entries lie between bad ones, so a loop that stopped at the first fault
  // would lose the second "a".
  auto [list, err] = services_from(config_of({
      {"a", "tcp", 1, 65535},
      {"", "tcp", 80, 8080},      // no id
      {"b", "TCP", 80, 8080},     // the protocol word is not looked at here
      {"c", "udp", 0, 53},
      {"a", "both", 81, 8081},    // the same id again: both come out
      {"d", "tcp", 65536, 1},
      {"e", "tcp", 5, -1},
      {"f", "udp", -7, 65536},
  }));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Service{"a", "tcp", 1, 65535, ""}));
  EXPECT_EQ(list[1], (Service{"b", "TCP", 80, 8080, ""}));
  EXPECT_EQ(list[2], (Service{"a", "both", 81, 8081, ""}));
  ASSERT_TRUE(err);
  // One line for each refused entry, in input order. Entry "f" has both ports out of range and
  // still gives a single line, and a missing id shows as "".
  EXPECT_EQ(err.message(),
            "service \"\" has ports that make no sense\n"
            "service \"c\" has ports that make no sense\n"
            "service \"d\" has ports that make no sense\n"
            "service \"e\" has ports that make no sense\n"
            "service \"f\" has ports that make no sense");
}

TEST(ServicesFrom, EmptyListAndIdsQuoted) {
  auto [none, ok] = services_from(config_of({}));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(ok);

  // Port 0 gets the entry refused, so its id lands in the message. The quote and the newline in
  // the id come out escaped, which keeps the report on one line.
  auto [list, err] = services_from(config_of({{"a\"b\n", "tcp", 0, 1}}));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(err.message(), "service \"a\\\"b\\n\" has ports that make no sense");
}

TEST(Validate, FirstFailingTestDecides) {
  struct Case {
    Service s;
    std::string want;  // empty: valid
  };
  // Rows with several faults fix the order of the tests: id, then ports, then protocol. The row
  // with no id, "nonsense" and two zero ports must say "no id". "TCP" fails here although
  // services_from lets it through.
  std::vector<Case> cases = {
      {{"a", "tcp", 1, 65535, ""}, ""},
      {{"a", "udp", 65535, 1, ""}, ""},
      {{"a", "both", 80, 8080, "::1"}, ""},
      {{"", "nonsense", 0, 0, ""}, "no id"},
      {{"a", "nonsense", 0, 80, ""}, "a port is out of range"},
      {{"a", "tcp", 80, 0, ""}, "a port is out of range"},
      {{"a", "tcp", 65536, 80, ""}, "a port is out of range"},
      {{"a", "tcp", 80, 65536, ""}, "a port is out of range"},
      {{"a", "tcp", -1, 80, ""}, "a port is out of range"},
      {{"a", "tcp", 80, -80, ""}, "a port is out of range"},
      {{"a", "TCP", 80, 80, ""}, "unknown protocol \"TCP\" (use tcp, udp or both)"},
      {{"a", "", 80, 80, ""}, "unknown protocol \"\" (use tcp, udp or both)"},
      {{"a", "tcp ", 80, 80, ""}, "unknown protocol \"tcp \" (use tcp, udp or both)"},
  };
  for (const auto& c : cases) {
    Error e = validate(c.s);
    if (c.want.empty())
      EXPECT_FALSE(e) << c.s.id << " " << c.s.protocol << ": " << (e ? e.message() : "");
    else
      EXPECT_EQ(e ? e.message() : "<none>", c.want) << c.s.protocol << " " << c.s.tunnel_port << " " << c.s.local_port;
  }
}

TEST(Service, LocalAddress) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  };
  // A host with colons gets brackets, zone included, so that the port stays distinct. An empty
  // host stands for 127.0.0.1.
  std::vector<Case> cases = {
      {"", 8080, "127.0.0.1:8080"},
      {"10.1.2.3", 1, "10.1.2.3:1"},
      {"::1", 65535, "[::1]:65535"},
      {"fe80::1%eth0", 22, "[fe80::1%eth0]:22"},
      {"2001:db8::7", 443, "[2001:db8::7]:443"},
      {"localhost", 80, "localhost:80"},
  };
  for (const auto& c : cases) {
    Service s{"x", "tcp", 1, c.port, c.host};
    EXPECT_EQ(s.local_address(), c.want) << c.host;
  }
}

TEST(Service, EqualOnlyWhenAllFiveFieldsAre) {
  Service a{"a", "tcp", 80, 8080, ""};
  EXPECT_EQ(a, (Service{"a", "tcp", 80, 8080, ""}));
  EXPECT_NE(a, (Service{"A", "tcp", 80, 8080, ""}));
  EXPECT_NE(a, (Service{"a", "both", 80, 8080, ""}));
  EXPECT_NE(a, (Service{"a", "tcp", 81, 8080, ""}));
  EXPECT_NE(a, (Service{"a", "tcp", 80, 8081, ""}));
  EXPECT_NE(a, (Service{"a", "tcp", 80, 8080, "127.0.0.1"}));
}

}  // namespace
}  // namespace harbrix::agent
