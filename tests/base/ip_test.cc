/*
 * Checks that parse_ip takes a bare address and nothing around it, and that string() gives one
 * normal form: lower case, with the first of two equally long zero runs shortened.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace harbrix {
namespace {

TEST(ParseIp, AcceptsAddressesAlone) {
  struct Case {
    const char *in, *out;
    bool v6;
  } cases[] = {
      {"10.0.0.2", "10.0.0.2", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"FD00:0:0:0:0:0:0:1", "fd00::1", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", true},
      {"fe80::1%eth0", "fe80::1%eth0", true},
      {"::", "::", true},
  };
  for (const auto& c : cases) {
    auto a = parse_ip(c.in);
    // ASSERT, not EXPECT, because the next lines read the parsed value.
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->string(), c.out);
    EXPECT_EQ(a->v6, c.v6);
  }
}

TEST(ParseIp, RejectsEverythingElse) {
  for (const char* in : {"", "10.0.0.2/32", "10.0.0.2:80", "010.0.0.1", "1.2.3", "1.2.3.4.5", "256.1.1.1",
                         "1.2.3.-4", "edge.example.com", "[fd00::1]", "fd00::1/128", "fe80::1%", "1.2.3.4 ",
                         "fd00::1::2"}) {
    auto a = parse_ip(in);
    ASSERT_FALSE(a) << in;
    // The inputs hold nothing that needs escaping, so plain quotes around them give the expected
    // text.
    EXPECT_EQ(a.error().message(), "\"" + std::string(in) + "\" is not an IP address");
  }
}

}  // namespace
}  // namespace harbrix
