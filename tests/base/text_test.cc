/*
 * Checks the text helpers: quote and escape_controls make outside text printable, duration_text
 * shortens times, and format fills verbs from its arguments.
 */
#include "base/text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace harbrix {
namespace {

TEST(Quote, GoStyleEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"zażółć", "\"zażółć\""},                   // printable Unicode kept
      {"\xff" "a", "\"\\xffa\""},                   // invalid UTF-8 byte
      {"\xc2\x85", "\"\\u0085\""},                  // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},              // line separator
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},      // tag character (not printable)
      {"\xe2\x80", "\"\\xe2\\x80\""},               // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// From a minute up, the smaller units are printed even when zero: 1h gives 1h0m0s. Below a second
// the unit shrinks instead, so 1500us gives 1.5ms.
TEST(DurationText, CompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},          {250ms, "250ms"},        {5s, "5s"},
      {90s, "1m30s"},      {1h, "1h0m0s"},          {1500ms, "1.5s"},
      {15s, "15s"},        {2min, "2m0s"},          {1us, "1µs"},
      {3ns, "3ns"},        {-5s, "-5s"},            {1h + 2min + 3500ms, "1h2m3.5s"},
      {1500us, "1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.want);
}

struct Named {
  std::string string() const { return "named"; }
};

TEST(Format, Verbs) {
  EXPECT_EQ(format("connected as %q (%s), edge %s", std::string("pc \"1\""), "id-1", "1.2.3.4:51820"),
            "connected as \"pc \\\"1\\\"\" (id-1), edge 1.2.3.4:51820");
  EXPECT_EQ(format("serving %d tunnel(s)", 3), "serving 3 tunnel(s)");
  EXPECT_EQ(format("retry in %v: %v", 5s, Error("down")), "retry in 5s: down");
  EXPECT_EQ(format("%v and %q", Named{}, Named{}), "named and \"named\"");
  EXPECT_EQ(format("100%% %s", "done"), "100% done");
  EXPECT_EQ(format("%v", Error()), "<nil>");
}

// A format only known at run time is not checked when built; its faults show in the text.
TEST(Format, UncheckedFormatShowsAMissingArgument) {
  // The second %s has no value left, so a marker takes its place and the rest of the text
  // survives.
  EXPECT_EQ(format(unchecked_format("%s %s"), "one"), "one %!s(MISSING)");
  EXPECT_EQ(format(unchecked_format(std::string("left %d%%")), 3), "left 3%");
}

TEST(EscapeControls, OutsideTextCannotMoveTheCursorOrForgeALine) {
  struct Case {
    std::string in, want;
  };
  // Unlike quote, this leaves backslashes and tabs alone. The result is for reading only: a real
  // newline and a typed backslash with n look the same.
  std::vector<Case> cases = {
      {"web", "web"},
      {"", ""},
      {"zażółć 日本", "zażółć 日本"},
      {"a\nb", "a\\nb"},
      {"\x1b[2Jx\r", "\\x1b[2Jx\\r"},
      {"del\x7f", "del\\x7f"},
      {"c1\u0085", "c1\\u0085"},
      {"bad\xff", "bad\\xff"},
      {"back\\slash", "back\\slash"},
      {"tab\tkept", "tab\tkept"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.want) << c.in;
  // Only the newline is let through; the escape character is still written out.
  EXPECT_EQ(escape_controls("a\nb\x1b", /*keep_newlines=*/true), "a\nb\\x1b");
}

}  // namespace
}  // namespace harbrix
