#include "base/json.h"

#include <gtest/gtest.h>

namespace harbrix::json {
namespace {

struct Record {
  std::string name;
  int64_t port = 0;
  bool created = false;
  Fields fields() {
    Fields f;
    f.text("name", &name).integer("tunnelPort", &port).boolean("created", &created);
    return f;
  }
};

TEST(JsonRead, LenientKeyMatching) {
  struct Case {
    const char* in;
    std::string name;
    int64_t port;
  } cases[] = {
      {R"({"name":"a","tunnelPort":80})", "a", 80},
      {R"({"NAME":"a","TUNNELPORT":-1})", "a", -1},          // any letter case
      {R"({"name":"a","name":"b"})", "b", 0},                 // later wins
      {R"({"NAME":"b","name":"a"})", "a", 0},                 // input order decides
      {R"({"name":null,"tunnelPort":null,"x":[1,{}]})", "", 0},  // null and unknown keys
      {"null", "", 0},
      {" \n{\"name\":\"\\u0026\"} \t", "&", 0},
  };
  for (const auto& c : cases) {
    Record r;
    Error e = decode(c.in, r.fields());
    EXPECT_FALSE(e) << c.in << ": " << e.message();
    EXPECT_EQ(r.name, c.name) << c.in;
    EXPECT_EQ(r.port, c.port) << c.in;
  }
}

TEST(JsonRead, Rejections) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"name\":", "unexpected end of JSON input"},
      {R"({"name":1})", "json: cannot read number into \"name\" (a string)"},
      {R"({"tunnelPort":1.0})", "json: cannot read number 1.0 into \"tunnelPort\" (an integer)"},
      {R"({"tunnelPort":1e2})", "json: cannot read number 1e2 into \"tunnelPort\" (an integer)"},
      {R"({"tunnelPort":9223372036854775808})", "json: cannot read number 9223372036854775808 into \"tunnelPort\" (an integer)"},
      {R"({"created":"yes"})", "json: cannot read string into \"created\" (true or false)"},
      {"[]", "json: cannot read array into an object"},
      {"\"x\"", "json: cannot read string into an object"},
  };
  for (const auto& c : cases) {
    Record r;
    EXPECT_EQ(decode(c.in, r.fields()).message(), c.want) << c.in;
  }
  Record r;
  for (const char* bad : {"{} x", "{}{}", "{'a':1}", "{\"a\":tru}", "\xff"}) {
    Error e = decode(bad, r.fields());
    EXPECT_TRUE(e) << bad;
    EXPECT_NE(e.message().find("invalid JSON"), std::string::npos) << e.message();
  }
  EXPECT_EQ(decode(std::string(10000, '['), r.fields()).message(), "JSON nested too deeply");
}

// The budget counts every value, containers too, so a text of small values cannot build a
// tree many times its size, even under a key that no field reads.
TEST(JsonRead, ValueBudget) {
  auto list_of = [](size_t n) {
    std::string s = "{\"junk\":[";
    for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]}";
  };
  Record r;
  // The object, the list and its items: 2 + n values.
  EXPECT_FALSE(decode(list_of(kMaxValues - 2), r.fields()));
  EXPECT_EQ(decode(list_of(kMaxValues - 1), r.fields()).message(), "JSON holds more than 50000 values");
  std::string objects = "[";
  for (size_t i = 0; i < kMaxValues; ++i) objects += i ? ",{}" : "{}";
  EXPECT_EQ(parse(objects + "]").error().message(), "JSON holds more than 50000 values");
}

// A syntax error right after or inside a string must not echo the string: in a settings file
// or a panel answer it is an API key or a private key.
TEST(JsonRead, SyntaxErrorsDoNotEchoTheText) {
  std::string key;
  Fields f;
  f.text("apiKey", &key);
  for (const char* bad : {"{\"apiKey\":\"hbx_secret_123\n\"}", "{\"apiKey\":\"hbx_secret_123\\q\"}",
                          "{\"apiKey\":\"hbx_secret_123\" x}", "{\"apiKey\":\"hbx_secret_123\"",
                          "{\"apiKey\":\"hbx_secret_123\x01\"}"}) {
    Error e = decode(bad, f);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.message().find("secret"), std::string::npos) << e.message();
  }
}

// Text that is not valid UTF-8 or UTF-16 is read with U+FFFD in its place, not refused; a
// byte-order mark is refused.
TEST(JsonRead, InvalidTextReadsAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;  // the string's JSON, between the quotes
    std::string want;
  } cases[] = {
      {"pc \xff", "pc " + fffd},
      {"\xc3(", fffd + "("},
      {"\xed\xa0\x80", fffd + fffd + fffd},  // a surrogate written in UTF-8
      {"\xf0\x9f\x98", fffd + fffd + fffd},  // cut short
      {"\\ud800", fffd},
      {"\\ud800\\u0041", fffd + "A"},
      {"\\udc00x", fffd + "x"},
      {"\\ud800\\ud800\\udc00", fffd + "\xF0\x90\x80\x80"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\\\ud800", "\\ud800"},  // an escaped backslash, then plain letters
      {"zaż\\\"ółć", "zaż\"ółć"},
  };
  for (const auto& c : cases) {
    Record r;
    Error e = decode("{\"name\":\"" + c.in + "\",\"tunnelPort\":1}", r.fields());
    EXPECT_FALSE(e) << c.in << ": " << e.message();
    EXPECT_EQ(r.name, c.want) << c.in;
    EXPECT_EQ(r.port, 1) << c.in;
  }
  Record r;
  EXPECT_EQ(decode("\xEF\xBB\xBF{\"name\":\"a\"}", r.fields()).message(), "invalid JSON at offset 0: byte-order mark");
  EXPECT_EQ(r.name, "");
}

TEST(JsonRead, NestedValuesAndLists) {
  std::vector<int64_t> ports;
  Fields f;
  f.value("services", [&](const Value& v) {
    return decode_array(v, [&](const Value& item) {
      int64_t p = 0;
      Fields inner;
      inner.integer("port", &p);
      Error e = inner.decode(item);
      ports.push_back(p);
      return e;
    });
  });
  EXPECT_FALSE(decode(R"({"Services":[{"port":1},{"PORT":2}]})", f));
  EXPECT_EQ(ports, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(decode(R"({"services":{}})", f));
}

TEST(JsonWrite, HtmlSafeEscapes) {
  std::string out;
  write_string(out, "a<b>&\"\\\n\t\x01 \xe2\x80\xa8\xe2\x80\xa9 zł \xff");
  EXPECT_EQ(out, R"("a\u003cb\u003e\u0026\"\\\n\t\u0001 \u2028\u2029 zł \ufffd")");
  EXPECT_EQ(compact_object({{"lang", ""}, {"name", "pc"}}), R"({"lang":"","name":"pc"})");
}

// A parsed value written anew: the same JSON, members in order, numbers as written; for a
// terminal DEL and the C1 controls are escaped as well.
TEST(JsonWrite, ValuesWrittenAnew) {
  struct Case {
    std::string text, plain, terminal;
  } cases[] = {
      {R"( {"a" : [1, -2.50, 1e3, true, false, null, {}], "a":"x<y", "":[]} )",
       R"({"a":[1,-2.50,1e3,true,false,null,{}],"a":"x\u003cy","":[]})",
       R"({"a":[1,-2.50,1e3,true,false,null,{}],"a":"x\u003cy","":[]})"},
      {"[\"\x7f\xc2\x80\xc2\x9f\xc2\xa0\\u001b\"]", "[\"\x7f\xc2\x80\xc2\x9f\xc2\xa0\\u001b\"]",
       "[\"\\u007f\\u0080\\u009f\xc2\xa0\\u001b\"]"},
      {R"({"k\u0085":"v"})", "{\"k\xc2\x85\":\"v\"}", R"({"k\u0085":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v) << v.error().message();
    std::string plain, terminal;
    write_value(plain, *v);
    write_value(terminal, *v, /*for_terminal=*/true);
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(terminal, c.terminal);
  }
}

}  // namespace
}  // namespace harbrix::json
