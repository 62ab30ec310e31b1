// Black-box tests of the harbrix-agent binary: what it prints and how it exits.
#include <gtest/gtest.h>

#include "binary.h"
#include "wg/key.h"

namespace harbrix::testing {
namespace {

// Compared with the whole of stderr, so it must match the binary byte for byte, the three spaces
// and the final newline included.
const char kUsage[] = "usage: harbrix-agent [login | run | status | service | pubkey]   (see the top of main)\n";

class CliTest : public ::testing::Test {
 protected:
  // HOME lies inside the temporary directory, so settings of whoever runs the tests are not found
  // through it. Tests that need a settings file create one themselves.
  std::map<std::string, std::string> env() const {
    return {{"HOME", tmp_.file("home")}, {"PATH", "/usr/bin:/bin"}};
  }
  // Each call overwrites the same agent.json, so an environment returned earlier sees the newest
  // contents. HARBRIX_AGENT_CONFIG names the file directly, which keeps HOME out of the lookup.
  std::map<std::string, std::string> env_with_settings(const std::string& json) const {
    write_file(tmp_.file("agent.json"), json);
    auto e = env();
    e["HARBRIX_AGENT_CONFIG"] = tmp_.file("agent.json");
    return e;
  }
  TempDir tmp_;
};

// Running with no arguments is a success that greets on stdout, while -h and unknown words exit
// with 2 and leave stdout empty. Commands are matched whole and by case: "RUN" and "versio" both
// get the usage text.
TEST_F(CliTest, DispatchTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 0,
       "Harbrix Agent 0.1.0\n\nUżycie: harbrix-agent login | run | status | pubkey   (szczegóły: harbrix-agent -h)\n",
       ""},
      {{"version"}, 0, "harbrix-agent 0.1.0\n", ""},
      {{"-v"}, 0, "harbrix-agent 0.1.0\n", ""},
      {{"--version", "extra", "words"}, 0, "harbrix-agent 0.1.0\n", ""},
      {{"-h"}, 2, "", kUsage},
      {{"--help"}, 2, "", kUsage},
      {{"help"}, 2, "", kUsage},
      {{"RUN"}, 2, "", kUsage},
      {{"Run"}, 2, "", kUsage},
      {{"versio"}, 2, "", kUsage},
      {{"service"}, 1, "",
       "harbrix-agent: usługa systemowa jest dostępna tylko w Windowsie; na Linuksie uruchom agenta przez systemd "
       "(przykład w docs/tunnels.md)\n"},
      {{"pubkey"}, 1, "", "harbrix-agent: this computer is not connected yet: run harbrix-agent login first\n"},
  };
  for (const auto& c : cases) {
    auto r = run_agent(c.args, env());
    // The first row has no arguments, so args[0] may be read only after the empty check.
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST_F(CliTest, PubkeyPrintsThePublicKeyOnly) {
  // RFC 7748's first private key; its public key is known independently.
  auto r = run_agent({"pubkey"}, env_with_settings(
      R"({"panel":"","apiKey":"","privateKey":"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=","name":""})"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, PubkeyFailures) {
  // An empty key and one that is not base64 give the same message, which never quotes the bad
  // value.
  const std::string bad = "harbrix-agent: the saved key: a key is 32 bytes in base64 (44 characters)\n";
  struct Case {
    std::string json, err;
  } cases[] = {
      {R"({"privateKey":""})", bad},
      {R"({"privateKey":"not a key"})", bad},
      {"", "harbrix-agent: " + tmp_.file("agent.json") + ": unexpected end of JSON input\n"},
      {R"({"privateKey":7})",
       "harbrix-agent: " + tmp_.file("agent.json") + ": json: cannot read number into \"privateKey\" (a string)\n"},
  };
  for (const auto& c : cases) {
    auto r = run_agent({"pubkey"}, env_with_settings(c.json));
    EXPECT_EQ(r.status, 1) << c.json;
    EXPECT_EQ(r.out, "") << c.json;
    EXPECT_EQ(r.err, c.err) << c.json;
  }
}

TEST_F(CliTest, PubkeyReadsTheSystemFileOnlyWhenNoUserFile) {
  // With the user's own file present it wins; the private key is never printed.
  auto key = wg::generate_key().value();
  write_file(tmp_.file("home/.config/Harbrix/agent.json"),
             R"({"privateKey":")" + key.string() + R"("})");
  auto r = run_agent({"pubkey"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, key.public_key().string() + "\n");
  EXPECT_EQ(r.out.find(key.string()), std::string::npos);
  // A relative XDG_CONFIG_HOME is an error of its own, reported as not connected by pubkey.
  auto e = env();
  // HOME still holds the valid file written above. The command fails all the same, which shows
  // that a relative XDG_CONFIG_HOME is not skipped in favour of $HOME/.config.
  e["XDG_CONFIG_HOME"] = "relative";
  r = run_agent({"pubkey"}, e);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "harbrix-agent: this computer is not connected yet: run harbrix-agent login first\n");
}

// A settings file named by HARBRIX_AGENT_CONFIG that does not exist: the reading commands say
// only that the computer is not connected, without the path.
TEST_F(CliTest, MissingOverrideFileIsNotConnected) {
  auto e = env();
  e["HARBRIX_AGENT_CONFIG"] = tmp_.file("missing/agent.json");
  for (const std::string cmd : {"pubkey", "run", "status"}) {
    auto r = run_agent({cmd}, e);
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_EQ(r.err, "harbrix-agent: this computer is not connected yet: run harbrix-agent login first\n") << cmd;
  }
}

}  // namespace
}  // namespace harbrix::testing
