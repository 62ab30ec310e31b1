// Text that comes from outside (the panel's answers, the service log) reaches the terminal and
// the log with its control characters escaped: black-box runs of login, status and run against
// the panel stand-in, each site fed each hostile string.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>

#include "base/json.h"
#include "binary.h"
#include "cli/settings.h"
#include "cli/status.h"
#include "standin.h"
#include "wg/key.h"

namespace harbrix::testing {
namespace {

using namespace std::chrono_literals;
using standin::Reply;

// Each would rewrite the screen or a log line if it reached a terminal as it is.
const std::vector<std::pair<std::string, std::string>> kHostile = {
    {"clear screen", "\x1b[2J"},
    {"window title", "\x1b]0;title\x07"},
    {"carriage return", "\rforged line"},
    {"C1 control", "\xc2\x9b" "2J"},
    {"DEL", "x\x7f"},
    {"raw byte", "\x9b" "2J"},
};

// The first byte sequence that a terminal would act on: a C0 control other than line feed and
// tab, DEL, a C1 control or a byte that is not UTF-8. Empty when there is none.
std::string first_control(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return "byte " + std::to_string(c) + " at " + std::to_string(i);
    if (c < 0x80) continue;
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return "invalid UTF-8 at " + std::to_string(i);
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return "invalid UTF-8 at " + std::to_string(i);
    if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return "C1 control at " + std::to_string(i);
    i += n - 1;
  }
  return "";
}

std::string js(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

Reply ok(const std::string& body) { return Reply{200, body, 0ms, {}, "application/json"}; }

class OutsideTextTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(panel_.start()); }

  std::map<std::string, std::string> env() const {
    return {{"HOME", tmp_.file("home")}, {"PATH", "/nonexistent"}, {"HARBRIX_AGENT_CONFIG", tmp_.file("agent.json")}};
  }
  void save_settings() {
    cli::Settings s{panel_.url(), "hx_key", wg::generate_key().value().string(), "pc"};
    ASSERT_FALSE(cli::save_settings(tmp_.file("agent.json"), s));
  }
  // An AgentConfig answer with one field replaced.
  std::string config(const std::string& address, const std::string& endpoint, const std::string& services) const {
    return R"({"created":true,"agent":{"id":"a","name":"pc","address":)" + js(address) + R"(},"edge":{"publicKey":")" +
           edge_key_ + R"(","endpoint":)" + js(endpoint) + R"(,"address":"10.9.0.1"},"services":)" + services + "}";
  }
  // `run` until its standard error holds `marker`, then stopped.
  RunResult run_until(const std::string& marker) {
    AgentProcess p({"run"}, env());
    bool seen = p.wait_for_err(marker, 10s);
    p.signal(SIGINT);
    RunResult r = p.wait(20s);
    EXPECT_TRUE(seen) << r.err;
    return r;
  }

  TempDir tmp_;
  standin::PanelStandin panel_;
  std::string edge_key_ = wg::generate_key().value().public_key().string();
};

TEST_F(OutsideTextTest, EveryOutputSiteEscapesControlCharacters) {
  const std::string reg = "/api/agent/register", cfg = "/api/agent/config", dev = "/api/agent/device";
  // Each site gets "A" + hostile + "Z9"; the marker shows the text was written at all.
  struct Site {
    std::string name;
    std::function<RunResult(const std::string& text)> run;
  };
  std::vector<Site> sites = {
      {"login: tunnel address",
       [&](const std::string& t) {
         panel_.set_reply(reg, ok(config(t, "127.0.0.1:9", "[]")));
         return run_agent({"login", "-panel", panel_.url(), "-key", "k"}, env());
       }},
      {"login: panel error code",
       [&](const std::string& t) {
         panel_.set_reply(reg, Reply{500, R"({"error":{"code":)" + js(t) + "}}", 0ms, {}, "application/json"});
         return run_agent({"login", "-panel", panel_.url(), "-key", "k"}, env());
       }},
      {"pairing: user code and page",
       [&](const std::string& t) {
         panel_.set_reply(dev, ok(R"({"deviceCode":"d","userCode":)" + js(t) + R"(,"verificationUrl":)" +
                                  js("http://127.0.0.1/" + t) + R"(,"expiresIn":0})"));
         return run_agent({"login", "-panel", panel_.url(), "-no-browser"}, env());
       }},
      {"status: edge endpoint",
       [&](const std::string& t) {
         save_settings();
         panel_.set_reply(cfg, ok(config("10.9.0.2", t, "[]")));
         return run_agent({"status"}, env());
       }},
      {"status: panel error code",
       [&](const std::string& t) {
         save_settings();
         panel_.set_reply(cfg, Reply{502, R"({"error":{"code":)" + js(t) + "}}", 0ms, {}, "application/json"});
         return run_agent({"status"}, env());
       }},
      {"run: registration error code",
       [&](const std::string& t) {
         save_settings();
         panel_.set_reply(reg, Reply{500, R"({"error":{"code":)" + js(t) + "}}", 0ms, {}, "application/json"});
         return run_until("could not reach the panel");
       }},
      {"run: service ids",
       [&](const std::string& t) {
         save_settings();
         panel_.set_reply(reg, ok(config("10.9.0.2", "127.0.0.1:9",
                                         R"([{"id":)" + js(t) + R"(,"protocol":"tcp","tunnelPort":0,"localPort":1},)"
                                         R"({"id":)" + js(t) + R"(,"protocol":)" + js(t) +
                                             R"(,"tunnelPort":80,"localPort":1}])")));
         return run_until("some tunnels could not be served");
       }},
      {"run: edge endpoint and address",
       [&](const std::string& t) {
         save_settings();
         panel_.set_reply(reg, ok(config("10.9.0.2", "127.0.0.1:9" + t, "[]")));
         AgentProcess p({"run"}, env());
         return p.wait(20s);  // the endpoint is refused: run ends with the error
       }},
  };
  for (const auto& site : sites) {
    for (const auto& [what, hostile] : kHostile) {
      SCOPED_TRACE(site.name + ", " + what);
      RunResult r = site.run("A" + hostile + "Z9");
      std::string all = r.out + r.err;
      EXPECT_NE(all.find("Z9"), std::string::npos) << all;
      EXPECT_EQ(first_control(r.out), "") << r.out;
      EXPECT_EQ(first_control(r.err), "") << r.err;
    }
  }
}

// The service log is outside text too: status shows its lines escaped.
TEST_F(OutsideTextTest, ServiceLogLinesAreEscaped) {
  save_settings();
  setenv("HARBRIX_AGENT_CONFIG", tmp_.file("agent.json").c_str(), 1);
  for (const auto& [what, hostile] : kHostile) {
    SCOPED_TRACE(what);
    write_file(tmp_.file("agent.log"), "2024/03/07 09:05:00 start\nA" + hostile + "Z9\r\nlast\n");
    panel_.set_reply("/api/agent/config", ok(config("10.9.0.2", "127.0.0.1:9", "[]")));
    std::ostringstream out;
    EXPECT_EQ(cli::status_report(out, tmp_.file("agent.log")), 0);
    // The carriage return of a CRLF line end stays: before the line feed it rewrites nothing.
    EXPECT_NE(out.str().find("Z9\r\n  last\n"), std::string::npos) << out.str();
    std::string shown = out.str();
    for (size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.erase(at, 1);
    EXPECT_EQ(first_control(shown), "") << out.str();
  }
  unsetenv("HARBRIX_AGENT_CONFIG");
}

}  // namespace
}  // namespace harbrix::testing
