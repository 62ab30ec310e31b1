// Black-box tests of `harbrix-agent login` and `status` against the panel stand-in, plus the
// flag parser and the log tail in-process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "../support/as_root.h"
#include "binary.h"
#include "cli/flags.h"
#include "cli/settings.h"
#include "cli/status.h"
#include "standin.h"
#include "wg/key.h"

namespace harbrix::testing {
namespace {

using namespace std::chrono_literals;
using standin::PanelStandin;
using standin::Reply;

const char kApiKey[] = "hx_live_Zq8VtopSECRET";
// Expected texts depend on these values. The quotes inside the agent's name show that it is
// printed escaped, the two services give the "2 tunel(i)" of the status report, and "EDGE=" is not
// a key, which is what ends the `run` command in the settings mode test. The text must begin with
// its opening brace, because the pairing test skips one character to put another member in front.
const char kConfig[] =
    R"({"agent":{"id":"a1","name":"biuro \"1\"","address":"10.9.0.2"},)"
    R"("edge":{"publicKey":"EDGE=","endpoint":"203.0.113.7:51820","address":"10.9.0.1"},)"
    R"("services":[{"id":"s1","protocol":"tcp","tunnelPort":8080,"localPort":80},)"
    R"({"id":"s2","protocol":"udp","tunnelPort":5353,"localPort":53}]})";
// Expected on stderr for both 401 and 403; other panel errors are printed with their status number
// instead.
const char kRefusal[] =
    "harbrix-agent: panel nie przyjął klucza; utwórz nowy w panelu (Profil, Integracje, Klucze API) z pełnym "
    "dostępem albo połącz komputer przez przeglądarkę\n";

// The buffer starts zeroed and its last byte is never offered to gethostname, so the result is
// terminated even when a long name is cut off.
std::string hostname() {
  char buf[256] = {0};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

class LoginTest : public ::testing::Test {
 protected:
  // start() gives back an error that tests false on success, hence ASSERT_FALSE. The default
  // answers are in place before the first request can come.
  void SetUp() override {
    panel_.serve_panel(kApiKey, kConfig);
    ASSERT_FALSE(panel_.start());
  }

  // The conf directory is not made here: a first login has to create it, and a LoginTest that
  // needs a file beforehand makes the directory itself.
  std::string settings_file() const { return tmp_.file("conf/agent.json"); }

  // HOME and the settings path both lie in the test's directory, so a run neither reads nor
  // changes the settings of whoever runs the tests.
  std::map<std::string, std::string> env() const {
    return {{"HOME", tmp_.file("home")},
            {"PATH", "/usr/bin:/bin"},
            {"HARBRIX_AGENT_CONFIG", settings_file()}};
  }

  // Runs the agent and checks its output for leaked keys on the way. The exit status is left to
  // the caller, since many tests expect a failure.
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    auto e = env();
    // Assignment rather than insert, so a test can replace one of the default variables as well as
    // add a new one.
    for (auto& [k, v] : extra) e[k] = v;
    RunResult r = run_agent(args, e);
    // No secret ever reaches the screen.
    EXPECT_EQ(r.out.find(kApiKey), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kApiKey), std::string::npos) << r.err;
    // The pairing test's key comes from the panel's answer and not from the command line, so it
    // needs a search of its own.
    EXPECT_EQ(r.out.find("paired-key-77"), std::string::npos) << r.out;
    return r;
  }

  // A load that fails is recorded as a test failure, and empty settings are returned so that the
  // caller's further checks run on a real object instead of an absent value.
  cli::Settings saved() const {
    auto s = cli::load_settings(settings_file());
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(cli::Settings{});
  }

  // The path must match whole: "/api/agent/device" does not take in "/api/agent/device/token",
  // which the pairing test counts separately.
  std::vector<standin::Request> requests_to(const std::string& path) const {
    std::vector<standin::Request> out;
    for (auto& r : panel_.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  TempDir tmp_;
  PanelStandin panel_;
};

TEST_F(LoginTest, FirstLoginWithAKeyRegistersAndSaves) {
  // Mixes the flag forms on purpose: one dash with a separate value, two dashes with "=", and
  // trailing words, which login ignores.
  auto r = run({"login", "-panel", panel_.url(), "--key=" + std::string(kApiKey), "-name", "biuro", "extra", "words"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The name shown is the one from the panel's answer, with its quotes escaped; the name saved
  // below is the one given with -name.
  EXPECT_EQ(r.out, "\nPołączono jako \"biuro \\\"1\\\"\" (adres w tunelu 10.9.0.2).\nUstawienia: " +
                       settings_file() + "\n");
  auto s = saved();
  EXPECT_EQ(s.panel, panel_.url());
  EXPECT_EQ(s.api_key, kApiKey);
  EXPECT_EQ(s.name, "biuro");
  // The private key is made by the agent, so its value can't be known ahead. The test parses the
  // saved one and derives the public key from it, which ties the file to what was registered: if
  // the two came from different keys, the body check would fail.
  auto key = wg::parse_key(s.private_key);
  ASSERT_TRUE(key);

  auto reg = requests_to("/api/agent/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].header("Authorization"), std::string("Bearer ") + kApiKey);
  EXPECT_EQ(reg[0].body, R"({"name":"biuro","publicKey":")" + key->public_key().string() + "\"}");
  EXPECT_TRUE(requests_to("/api/agent/device").empty());  // no pairing
}

// A settings file that every user may read keeps its mode, and each command says so once.
TEST_F(LoginTest, SettingsReadableByAllAreReported) {
  ASSERT_EQ(run({"login", "-panel", panel_.url(), "-key", kApiKey}).status, 0);
  const std::string warning = "harbrix-agent: uwaga: plik ustawień " + settings_file() +
                              " może przeczytać każdy użytkownik tego komputera, a są w nim klucze; zmień to: "
                              "chmod 600 " + settings_file() + "\n";
  // Only the read bit for others counts: 0640 lets the group read and gives no warning, while 0604
  // does.
  for (mode_t mode : {0600, 0640, 0644, 0604}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(settings_file().c_str(), mode), 0);
    bool warned = mode & S_IROTH;
    // This login writes over an existing file, so the mode check that follows shows that saving
    // doesn't reset the mode chosen by the user.
    auto login = run({"login", "-panel", panel_.url(), "-key", kApiKey});
    EXPECT_EQ(login.status, 0);
    EXPECT_EQ(login.err, warned ? warning : "");
    struct stat st;
    ASSERT_EQ(stat(settings_file().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, mode);
    auto status = run({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.err, warned ? warning : "");
    EXPECT_EQ(status.out.find("uwaga"), std::string::npos);
    auto r = run({"run"});  // ends at the panel's edge key, which is not a key
    const std::string logged = "warning: every user of this computer can read " + settings_file() +
                               ", which holds the keys; run: chmod 600 " + settings_file() + "\n";
    // The log output holds other text too, so the warning is searched for instead of compared with
    // the whole.
    size_t at = r.err.find(logged);
    EXPECT_EQ(at != std::string::npos, warned) << r.err;
    if (warned) {
      // A second search, started one character after the first hit, must find nothing: that is how
      // "once" is checked.
      EXPECT_EQ(r.err.find(logged, at + 1), std::string::npos);
    }
  }
}

// While login runs, the key given with -key is no longer on its command line (which every
// user can read in /proc), and the process cannot be dumped or attached to: /proc gives its
// files to root instead of to the user it runs as.
TEST_F(LoginTest, KeyLeavesTheCommandLineAndTheProcessIsNotDumpable) {
  // The chown below and the child's change of user and group both need root.
  HARBRIX_AS_ROOT("runs the agent as another user");
  Reply slow;
  slow.status = 500;
  // The delay holds login inside its request while /proc is examined. It is longer than the 10 s
  // the waiting loop may take, so the answer can't come on its own before the loop ends.
  slow.delay = 30s;  // answered at once when the stand-in stops
  panel_.set_reply("/api/agent/register", slow);
  std::filesystem::create_directories(tmp_.file("nobody"));
  // The agent runs as user 65534 and must be able to write its settings here; a directory made by
  // root would be closed to it.
  ASSERT_EQ(chown(tmp_.file("nobody").c_str(), 65534, 65534), 0);
  std::string conf = "HARBRIX_AGENT_CONFIG=" + tmp_.file("nobody/agent.json");
  // A copy of the program that nobody may run: the build tree may sit in a home folder closed
  // to other users.
  TempDir bin;
  ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
  std::filesystem::copy_file(HARBRIX_AGENT_BIN, bin.file("harbrix-agent"));
  ASSERT_EQ(chmod(bin.file("harbrix-agent").c_str(), 0755), 0);
  // All strings are built before the fork, and argv and envp point into them, so neither vector
  // may change from here until execve.
  std::vector<std::string> args = {bin.file("harbrix-agent"), "login", "-panel", panel_.url(), "-key", kApiKey};
  std::vector<std::string> env = {"HOME=" + tmp_.file("nobody"), "PATH=/usr/bin:/bin", conf};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  // execve finds the end of both arrays by their null pointer.
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Between fork and execve the child makes only plain system calls. Allocating memory there could
  // hang if another thread held the allocator's lock at the moment of the fork.
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    // The group goes first: once the user is no longer root, setgid would be refused. _exit ends
    // the child without running the test program's exit handlers; no request is then sent, and the
    // count after the loop fails.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    execve(argv[0], argv.data(), envp.data());
    _exit(98);
  }
  std::string cmdline;
  struct stat st {};
  // Waits up to 1000 times 10 ms for the register request to arrive. By then login has read its
  // flags, so its command line is in its final state.
  for (int i = 0; i < 1000 && requests_to("/api/agent/register").empty(); ++i) std::this_thread::sleep_for(10ms);
  {
    // Has to be read while the child still hangs in its request; once it has ended and been waited
    // for, its /proc entry is gone. The arguments are separated by NUL bytes, which the string
    // keeps.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    cmdline.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The owner of a file in the process's /proc directory is what shows whether it is dumpable. The
  // result is kept and checked only after the child has been collected, so a failed check leaves
  // no process behind.
  int stat_rc = stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st);
  // Must come before waitpid: stopping releases the delayed answer, and without it the wait would
  // last out the full delay.
  panel_.stop();
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(requests_to("/api/agent/register").size(), 1u);
  EXPECT_NE(cmdline.find("login"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(kApiKey), std::string::npos) << cmdline;
  // The key is overwritten in place with as many asterisks as it had characters, 21 for this one,
  // so the argument keeps its length.
  EXPECT_NE(cmdline.find(std::string(std::strlen(kApiKey), '*')), std::string::npos) << cmdline;
  ASSERT_EQ(stat_rc, 0);
  EXPECT_EQ(st.st_uid, 0u);  // not 65534: the process is not dumpable
}

// The private key is this computer's identity at the panel, so logging in again must reuse it; a
// new one would register another public key.
TEST_F(LoginTest, SecondLoginKeepsKeyAndName) {
  ASSERT_EQ(run({"login", "-panel", panel_.url(), "-key", kApiKey, "-name", "first"}).status, 0);
  auto first = saved();

  // The key from the environment this time, and no name flag: the saved name stays.
  auto r = run({"login", "-panel", panel_.url()}, {{"HARBRIX_API_KEY", kApiKey}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The panel already knows this public key, so the greeting is the one for a computer connected
  // before.
  EXPECT_TRUE(r.out.starts_with("\nTen komputer był już połączony jako ")) << r.out;
  auto second = saved();
  EXPECT_EQ(second.private_key, first.private_key);
  EXPECT_EQ(second.name, "first");

  // With the name flag the new name replaces it; the key still stays.
  ASSERT_EQ(run({"login", "-panel", panel_.url(), "-key", kApiKey, "-name", "second"}).status, 0);
  EXPECT_EQ(saved().name, "second");
  EXPECT_EQ(saved().private_key, first.private_key);
}

TEST_F(LoginTest, NameFromHostNameAndPanelWithoutTrailingSlashes) {
  // The panel comes from the environment here, with three slashes at its end. They have to be gone
  // both from the saved address and from the request, whose path is matched whole below.
  auto r = run({"login", "-key", kApiKey}, {{"HARBRIX_PANEL", panel_.url() + "///"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto s = saved();
  EXPECT_EQ(s.name, hostname());
  EXPECT_EQ(s.panel, panel_.url());
  auto reg = requests_to("/api/agent/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_NE(reg[0].body.find("\"name\":\"" + hostname() + "\""), std::string::npos);
}

TEST_F(LoginTest, RefusedKeyLeavesTheFileAsItWas) {
  // A complete settings file with a valid private key, compared byte for byte after each failure:
  // login may write only after the panel has accepted the registration.
  const std::string before =
      R"({"panel":"http://old","apiKey":"old","privateKey":"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=","name":"x"})";
  std::filesystem::create_directories(tmp_.file("conf"));
  write_file(settings_file(), before);
  for (int status : {401, 403}) {
    panel_.set_reply("/api/agent/register", {status, R"({"error":{"code":"bad_key"}})", 0ms, {}, "application/json"});
    auto r = run({"login", "-panel", panel_.url(), "-key", kApiKey});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kRefusal);
    EXPECT_EQ(read_file(settings_file()), before);
  }
  // Other panel errors come through unchanged; the file still stays.
  panel_.set_reply("/api/agent/register", {500, "<html>oops</html>", 0ms, {}, "text/html"});
  auto r = run({"login", "-panel", panel_.url(), "-key", kApiKey});
  EXPECT_EQ(r.status, 1);
  // The body is not JSON and so has no error code, which leaves the parentheses empty; a code,
  // when there is one, is shown there.
  EXPECT_EQ(r.err, "harbrix-agent: the panel answered 500 ()\n");
  EXPECT_EQ(read_file(settings_file()), before);
  // An answer that is not the expected JSON.
  panel_.set_reply("/api/agent/register", {200, "<html>ok</html>", 0ms, {}, "text/html"});
  // A 200 alone is not success: the body must also parse before anything is saved.
  r = run({"login", "-panel", panel_.url(), "-key", kApiKey});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("harbrix-agent: the panel's answer is not what was expected: ")) << r.err;
  EXPECT_EQ(read_file(settings_file()), before);
  // A panel that cannot be reached: a transport error, the file still stays.
  int port = panel_.port();
  // The port is read before the stop, and the address is put together from it, so the agent tries
  // a place where nothing listens any more.
  panel_.stop();
  r = run({"login", "-panel", "http://127.0.0.1:" + std::to_string(port), "-key", kApiKey});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("harbrix-agent: Post \"http://127.0.0.1:")) << r.err;
  EXPECT_EQ(read_file(settings_file()), before);
}

// The -key flag beats HARBRIX_API_KEY. The "=false" form also shows that a switch can be turned
// off explicitly without upsetting the flags around it.
TEST_F(LoginTest, KeyFlagWinsOverTheEnvironment) {
  auto r = run({"login", "-panel", panel_.url(), "-key", kApiKey, "-no-browser=false"},
               {{"HARBRIX_API_KEY", "stale-env-key"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(saved().api_key, kApiKey);
  // run() looks only for the keys it knows, so the one from the environment is searched for here.
  EXPECT_EQ(r.out.find("stale-env-key"), std::string::npos);
}

TEST_F(LoginTest, NoConfigurationDirectory) {
  // Calls run_agent directly, because run() would add HOME and the settings path, and their
  // absence is the point.
  auto r = run_agent({"login", "-panel", panel_.url(), "-key", kApiKey}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "harbrix-agent: neither $XDG_CONFIG_HOME nor $HOME are defined\n");
  // The place for the settings is worked out before the panel is contacted, so a computer that
  // couldn't save its key is not registered.
  EXPECT_EQ(panel_.request_count(), 0u);
}

// Login treats a file it can't parse as no file and makes a new key, whereas status reports such a
// file as an error.
TEST_F(LoginTest, MalformedSettingsAreReplaced) {
  std::filesystem::create_directories(tmp_.file("conf"));
  write_file(settings_file(), "{\"panel\": 12, oops");
  auto r = run({"login", "-panel", panel_.url(), "-key", kApiKey, "-name", "n"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto s = saved();
  EXPECT_EQ(s.name, "n");
  EXPECT_TRUE(wg::parse_key(s.private_key));
}

TEST_F(LoginTest, PairingWithoutBrowser) {
  panel_.set_reply("/api/agent/device",
                   {200, R"({"deviceCode":"dc","userCode":"QWER-TY","verificationUrl":"http://127.0.0.1:1/p",)"
                         R"("expiresIn":300,"interval":1})", 0ms, {}, "application/json"});
  // The pushed answer is used once, and after it the standing one set below applies. So the first
  // poll gets "pending" and the second "approved", which makes the two token requests counted at
  // the end.
  panel_.push_reply("/api/agent/device/token", {200, R"({"status":"pending"})", 0ms, {}, "application/json"});
  panel_.set_reply("/api/agent/device/token",
                   {200, R"({"status":"approved","apiKey":"paired-key-77"})", 0ms, {}, "application/json"});
  // Joins two pieces of JSON: kConfig + 1 leaves out the opening brace, giving
  // {"created":true,"agent":{ and so on. The created member goes with the greeting for a new
  // computer.
  panel_.set_reply("/api/agent/register", {200, std::string(R"({"created":true,)") + (kConfig + 1), 0ms, {}, "application/json"});
  // HARBRIX_LANG only travels to the panel, in the body of the first request; the text in the
  // terminal stays Polish.
  auto r = run({"login", "-panel", panel_.url(), "--no-browser", "-name", "pc"}, {{"HARBRIX_LANG", "en"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The 5 minutes come from expiresIn, 300 seconds divided by 60.
  EXPECT_EQ(r.out,
            "\n  Wpisz ten kod na stronie Harbrix:\n\n      QWER-TY\n\n"
            "  Strona: http://127.0.0.1:1/p\n"
            "  Kod jest ważny 5 minut. Sprawdź, czy kod na stronie się zgadza, zanim potwierdzisz.\n\n"
            "  Czekam na potwierdzenie…\n"
            "\nPołączono jako \"biuro \\\"1\\\"\" (adres w tunelu 10.9.0.2).\nUstawienia: " +
                settings_file() + "\n");
  EXPECT_EQ(saved().api_key, "paired-key-77");
  auto start = requests_to("/api/agent/device");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].body, R"({"lang":"en","name":"pc"})");
  // Pairing starts before there is any key, so this request can't carry one; the registration
  // afterwards uses the key that the approval brought.
  EXPECT_FALSE(start[0].has_header("Authorization"));
  EXPECT_EQ(requests_to("/api/agent/device/token").size(), 2u);
  auto reg = requests_to("/api/agent/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].header("Authorization"), "Bearer paired-key-77");
}

TEST_F(LoginTest, PairingRefusedSavesNothing) {
  panel_.set_reply("/api/agent/device",
                   {200, R"({"deviceCode":"dc","userCode":"U","verificationUrl":"http://127.0.0.1:1/p","expiresIn":300,"interval":1})",
                    0ms, {}, "application/json"});
  panel_.set_reply("/api/agent/device/token", {200, R"({"status":"denied"})", 0ms, {}, "application/json"});
  auto r = run({"login", "-panel", panel_.url(), "-no-browser", "-lang", "en"}, {{"HARBRIX_LANG", "pl"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "harbrix-agent: odrzucono: komputer nie dostał dostępu\n");
  // Nothing is written before approval, not even the new private key, so a refused computer still
  // counts as not connected.
  EXPECT_FALSE(cli::exists(settings_file()));
  // Index 1 is right after the opening brace, so lang is the first member. The flag's "en" wins
  // over "pl" from the environment.
  EXPECT_EQ(requests_to("/api/agent/device").at(0).body.find("\"lang\":\"en\""), 1u);
}

TEST_F(LoginTest, FlagErrorsAndHelp) {
  // Both variables are set to show the difference: the panel's address appears as the default of
  // its flag, while the usage text for -key must not reveal that one is set.
  auto r = run({"login", "-h"}, {{"HARBRIX_API_KEY", kApiKey}, {"HARBRIX_PANEL", "https://p.example"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string usage =
      "Usage of login:\n"
      "  -key string\n"
      "    \tan API key from the panel (full scope), to log in without a browser\n"
      "  -lang string\n"
      "    \tlanguage of the panel's page: pl or en (default \"pl\")\n"
      "  -name string\n"
      "    \twhat to call this computer in the panel (default: its host name)\n"
      "  -no-browser\n"
      "    \tdon't open the browser, only show the code\n"
      "  -panel string\n"
      "    \tthe panel's address (default \"https://p.example\")\n";
  // Asking for help counts as an error: exit status 1, with the usage text on stderr and nothing
  // on stdout.
  EXPECT_EQ(r.err, usage + "harbrix-agent: flag: help requested\n");

  r = run({"login", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\nUsage of login:\n")) << r.err;
  // The message appears twice, first bare from the parser above the usage text, then with the
  // program's name as the final error line.
  EXPECT_TRUE(r.err.ends_with("harbrix-agent: flag provided but not defined: -bogus\n")) << r.err;
  EXPECT_NE(r.err.find("(default \"https://panel.harbrix.io\")"), std::string::npos);
  EXPECT_EQ(panel_.request_count(), 0u);
  EXPECT_FALSE(cli::exists(settings_file()));
}

// Parsing stops at the first word that isn't a flag. "word" and a lone "-" stay in the rest, while
// "--" is dropped: from "--", "-panel", "x" the rest is "-panel", "x". A switch takes a value only
// after "=", so the word following a bare -sw is never its value.
TEST(FlagSetTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    std::string panel;
    bool sw;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-panel", "a"}, "", "a", false, {}},
      {{"--panel=b", "-sw"}, "", "b", true, {}},
      {{"-sw=false", "-panel="}, "", "", false, {}},
      {{"-sw=1"}, "", "d", true, {}},
      {{"-sw=T", "word", "-panel", "x"}, "", "d", true, {"word", "-panel", "x"}},
      {{"--", "-panel", "x"}, "", "d", false, {"-panel", "x"}},
      {{"-", "-panel", "x"}, "", "d", false, {"-", "-panel", "x"}},
      {{"-sw=maybe"}, "invalid boolean value \"maybe\" for -sw: parse error", "d", false, {}},
      {{"-panel"}, "flag needs an argument: -panel", "d", false, {}},
      {{"---panel"}, "bad flag syntax: ---panel", "d", false, {}},
      {{"-=x"}, "bad flag syntax: -=x", "d", false, {}},
      {{"-help"}, "flag: help requested", "d", false, {}},
      {{"--h"}, "flag: help requested", "d", false, {}},
      {{"-x"}, "flag provided but not defined: -x", "d", false, {}},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    cli::FlagSet fs("t", out);
    // Starts empty, so the "d" expected in rows without -panel can only come from the default
    // passed to text().
    std::string panel;
    bool sw = false;
    fs.text("panel", &panel, "d", "where");
    fs.boolean("sw", &sw, false, "a switch");
    Error e = fs.parse(c.args);
    std::string what = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(e ? e.message() : "", c.error) << what;
    if (c.error.empty()) {
      // Values and rest are compared only for rows that parse; for the others, the message and the
      // usage text are what counts.
      EXPECT_EQ(panel, c.panel) << what;
      EXPECT_EQ(sw, c.sw) << what;
      EXPECT_EQ(fs.rest(), c.rest) << what;
      EXPECT_EQ(out.str(), "");
    } else {
      // Searched for rather than compared whole, since an error message may stand before the usage
      // text.
      EXPECT_NE(out.str().find("Usage of t:\n  -panel string\n    \twhere (default \"d\")\n  -sw\n    \ta switch\n"),
                std::string::npos)
          << out.str();
    }
  }
  std::ostringstream out;
  cli::FlagSet fs("t", out);
  std::string v;
  fs.text("panel", &v, "", "p");
  // Help has an error value of its own, so callers can recognise it without comparing its text.
  EXPECT_TRUE(fs.parse({"-h"}).is(cli::err_help()));
}

// Each use of the flag adds one value, and "-svc=" adds an empty one instead of being skipped.
// Values read before an error stay: "-svc a -svc" fails but leaves "a".
TEST(FlagSetTest, RepeatedText) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    std::vector<std::string> values;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", {}, {}},
      {{"-svc", "a", "--svc=b", "-svc="}, "", {"a", "b", ""}, {}},
      {{"--svc", "a", "word", "-svc", "b"}, "", {"a"}, {"word", "-svc", "b"}},
      {{"-svc", "a", "-svc"}, "flag needs an argument: -svc", {"a"}, {}},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    cli::FlagSet fs("t", out);
    // The list holds an entry beforehand to show that it is emptied, even in the row with no
    // arguments at all.
    std::vector<std::string> values = {"left from before"};
    fs.texts("svc", &values, "one service");
    Error e = fs.parse(c.args);
    std::string what = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(e ? e.message() : "", c.error) << what;
    EXPECT_EQ(values, c.values) << what;
    if (c.error.empty()) {
      EXPECT_EQ(fs.rest(), c.rest) << what;
      // In the rows that parse, the list is empty exactly when the flag wasn't given, so the list
      // itself tells what was_set must answer.
      EXPECT_EQ(fs.was_set("svc"), !c.values.empty()) << what;
    } else {
      EXPECT_NE(out.str().find("Usage of t:\n  -svc string\n    \tone service\n"), std::string::npos) << out.str();
    }
  }
}

class StatusTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    // Tests here write the settings file themselves, without the login that would otherwise have
    // made its directory.
    std::filesystem::create_directories(tmp_.file("conf"));
  }
  void save(const std::string& panel, const std::string& api_key, const std::string& private_key) {
    // The members are filled by position: panel, API key, private key, name. The name is fixed
    // because header() expects it.
    cli::Settings s{panel, api_key, private_key, "biurko"};
    ASSERT_FALSE(cli::save_settings(settings_file(), s));
  }
  std::string header() const {
    return "harbrix-agent 0.1.0\nUstawienia: " + settings_file() + "\nPanel:      " + panel_.url() +
           "\nKomputer:   biurko\n";
  }
  // These two belong together: kPub is the public key worked out from kPriv, so replacing one
  // means replacing the other.
  static constexpr const char* kPriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  static constexpr const char* kPub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
};

TEST_F(StatusTest, PanelAnswers) {
  save(panel_.url(), kApiKey, kPriv);
  auto r = run({"status", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header() + "Klucz publiczny: " + kPub +
                       "\nPanel: odpowiada; ten komputer obsługuje 2 tunel(i), edge 203.0.113.7:51820\n");
  auto cfg = requests_to("/api/agent/config");
  ASSERT_EQ(cfg.size(), 1u);
  // The panel learns which computer is asking from the public key in this header, the same value
  // the report prints.
  EXPECT_EQ(cfg[0].header("X-Harbrix-Agent"), kPub);

  // An answer without a services list counts as 0 tunnels, and an IPv6 endpoint is shown with its
  // brackets as received.
  panel_.set_reply("/api/agent/config", {200, R"({"edge":{"endpoint":"[2001:db8::1]:51820"}})", 0ms, {}, "application/json"});
  r = run({"status"});
  EXPECT_TRUE(r.out.ends_with("obsługuje 0 tunel(i), edge [2001:db8::1]:51820\n")) << r.out;
}

TEST_F(StatusTest, BadKeyAndPanelDown) {
  save(panel_.url(), "wrong-key", kPriv);
  auto r = run({"status"});
  // Status exits with 0 although the panel refused the key: the report was made, and the panel's
  // trouble is part of its contents.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, header() + "Klucz publiczny: " + std::string(kPub) +
                       "\nPanel: nie odpowiada poprawnie: the panel answered 401 (unauthorized)\n");

  save(panel_.url(), kApiKey, kPriv);
  panel_.stop();
  r = run({"status"});
  EXPECT_EQ(r.status, 0);
  // Only the beginning is compared, because the transport library may add details after its
  // message.
  EXPECT_TRUE(r.out.starts_with(header() + "Klucz publiczny: " + std::string(kPub) +
                                "\nPanel: nie odpowiada poprawnie: Get \"" + panel_.url() +
                                "/api/agent/config\": Couldn't connect to server"))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(StatusTest, CredentialsInThePanelAddressAreNotShown) {
  int port = panel_.port();
  // With the panel down, the address shows up twice, in the settings lines and inside the
  // transport error. The user and password have to be masked in both.
  panel_.stop();
  std::string hostport = "127.0.0.1:" + std::to_string(port);
  save("http://me:pw-secret@" + hostport, kApiKey, kPriv);
  auto r = run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Panel:      http://***@" + hostport + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Get \"http://***@" + hostport + "/api/agent/config\""), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("pw-secret"), std::string::npos) << r.out << r.err;
}

// The API key is good, but without a private key that parses there is no public key to show or to
// send, so the report ends after the header.
TEST_F(StatusTest, NoKeyMeansNoPanelCheck) {
  save(panel_.url(), kApiKey, "not a key");
  auto r = run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, header());
  EXPECT_EQ(panel_.request_count(), 0u);
}

TEST_F(StatusTest, MissingOrBrokenSettings) {
  auto r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The file named by HARBRIX_AGENT_CONFIG is missing: not connected, without the path.
  EXPECT_EQ(r.err, "harbrix-agent: this computer is not connected yet: run harbrix-agent login first\n");
  // Valid JSON, but not an object. The error now names the file, since there is one for the user
  // to look at.
  write_file(settings_file(), "[]");
  r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("harbrix-agent: " + settings_file() + ": ")) << r.err;
}

// The first line comes back without an indent and each later one with two spaces, because the
// report itself writes the indent of the first. Of twenty lines, 13 to 20 remain.
TEST(LogTailTest, LastEightLinesTrimmed) {
  EXPECT_EQ(cli::log_tail("a\nb\nc\n"), "a\n  b\n  c");
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(cli::log_tail("\n\n  " + twenty + "\n\n"),
            "line 13\n  line 14\n  line 15\n  line 16\n  line 17\n  line 18\n  line 19\n  line 20");
  // The blank line becomes just its two spaces, and " y" gets three in all; the blank after "y"
  // goes, as it stands at the very end of the text.
  EXPECT_EQ(cli::log_tail("x\n\n y \n"), "x\n  \n   y");  // inner blank lines and blanks stay
}

// With CRLF line ends each shown line keeps the carriage return before its line feed; the last
// loses its line end to the trimming. Any other carriage return is shown escaped.
TEST(LogTailTest, CarriageReturnsBeforeLineFeedsStay) {
  struct Case {
    // In "two\r\r\n" only the second carriage return belongs to the line end, so the first is
    // shown as \r in text. Other control characters are escaped too, so a log can't send commands
    // to the terminal.
    std::string log, tail;
  } cases[] = {
      {"a\r\nb\r\n\r\nc\r\n", "a\r\n  b\r\n  \r\n  c"},
      {"x\ry\r\nlast", "x\\ry\r\n  last"},
      {"two\r\r\nlast\rz", "two\\r\r\n  last\\rz"},
      {"esc\x1b[2J\r\nend", "esc\\x1b[2J\r\n  end"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::log_tail(c.log), c.tail) << c.log;
}

// Read from the end, the tail is what log_tail makes of the whole text, also where the kept
// lines cross the blocks the file is read in or white space fills most of the file.
TEST(LogTailTest, ReadFromTheEndGivesTheSameTail) {
  TempDir dir;
  std::string many;
  // About 269 kB of short lines, of which only the last eight are wanted.
  for (int i = 0; i < 9000; ++i) many += "2024/03/07 09:05:00 line " + std::to_string(i) + "\n";
  std::string long_lines;
  // Twelve lines of 20000 to 20011 bytes, each with its own letter and length, so a byte lost or
  // repeated where two blocks meet changes the result. The last eight make about 160 kB.
  for (int i = 0; i < 12; ++i) long_lines += std::string(20000 + i, 'a' + i) + "\n";
  // Cutting long_lines at 60000 bytes ends the text inside its third line, with no line feed. The
  // last row has nine lines, the first of 65533 letters, so the tail must be exactly the eight
  // short ones.
  const std::vector<std::string> cases = {
      "", " \n\t\n", "a\nb\nc\n", many, many + std::string(300000, '\n'),
      std::string(200000, ' ') + "x\n\n y \n", "  head\n" + std::string(200000, '\n') + "a\nb",
      long_lines, "\n\n  lead\n" + long_lines.substr(0, 3 * 20000),
      std::string(65536 - 3, 'q') + "\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n",
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    write_file(dir.file("log"), cases[i]);
    auto got = cli::read_log_tail(dir.file("log"));
    // An empty or blank log still gives a value, an empty text; no value at all means that the
    // file couldn't be read, as with the missing path and the directory below.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, cli::log_tail(cases[i]));
  }
  EXPECT_FALSE(cli::read_log_tail(dir.file("missing")));
  EXPECT_FALSE(cli::read_log_tail(dir.path()));
}

// A log of 1 GiB (sparse: it takes no room on disk) costs the report only its last lines.
TEST(LogTailTest, HugeLogIsNotReadWhole) {
  TempDir dir;
  std::string path = dir.file("agent.log");
  write_file(path, "");
  // Extending the file leaves a hole that reads as NUL bytes, and the append mode used next puts
  // the text after it.
  ASSERT_EQ(truncate(path.c_str(), 1L << 30), 0);
  FILE* f = std::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fputs("\nfirst\nsecond\n", f);
  std::fclose(f);
  rusage before{}, after{};
  // ru_maxrss is the highest memory use so far, in kB on Linux, so the difference is what the read
  // added to the earlier peak. The limit is 64 MiB, far below the 1 GiB that reading it whole
  // would take.
  getrusage(RUSAGE_SELF, &before);
  auto got = cli::read_log_tail(path);
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(got);
  // The NUL bytes of the hole are one line longer than what is read: the lines shown start
  // at the first whole one.
  EXPECT_EQ(*got, "first\n  second");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB";
}

// The report's log section, with the log read from a file of the test's own.
TEST_F(StatusTest, LogSection) {
  // With no private key the report has neither the key line nor a panel check, so the log section
  // follows the header directly.
  save("", "", "");
  // status_report runs inside the test process here, so the path has to be in this process's own
  // environment. It is removed at the end so that later tests don't inherit it.
  setenv("HARBRIX_AGENT_CONFIG", settings_file().c_str(), 1);
  std::string log = tmp_.file("agent.log");
  write_file(log, "2024/03/07 09:05:00 start\n2024/03/07 09:05:01 connected\n2024/03/07 09:06:00 stopped\n");
  std::ostringstream out;
  EXPECT_EQ(cli::status_report(out, log), 0);
  EXPECT_EQ(out.str(), "harbrix-agent 0.1.0\nUstawienia: " + settings_file() +
                           "\nPanel:      \nKomputer:   biurko\n"
                           "\nOstatnie wpisy dziennika usługi:\n"
                           "  2024/03/07 09:05:00 start\n  2024/03/07 09:05:01 connected\n  2024/03/07 09:06:00 stopped\n");
  // A log that can't be read leaves the section out, heading included, and the report still
  // succeeds.
  for (const std::string& missing : {tmp_.file("nope.log"), tmp_.path()}) {  // absent, a directory
    std::ostringstream o;
    EXPECT_EQ(cli::status_report(o, missing), 0);
    EXPECT_EQ(o.str().find("Ostatnie"), std::string::npos) << missing;
  }
  unsetenv("HARBRIX_AGENT_CONFIG");
}

// Without the log file, the journal's last lines (a command of the test's own stands in for
// journalctl) fill the same section; a command that fails or says nothing adds none.
TEST_F(StatusTest, JournalWhenThereIsNoLogFile) {
  save("", "", "");
  setenv("HARBRIX_AGENT_CONFIG", settings_file().c_str(), 1);
  const std::string head = "harbrix-agent 0.1.0\nUstawienia: " + settings_file() + "\nPanel:      \nKomputer:   biurko\n";
  const std::string log = tmp_.file("agent.log");
  // One row: whether the log file exists, the command run in place of journalctl as a list of
  // arguments, and the section expected after the header.
  struct Case {
    std::string name;
    bool log_file;
    std::vector<std::string> journal;
    std::string section;
  };
  // Twelve lines from the command are cut to the last eight, j5 to j12. Output from a command that
  // exits with 1 is dropped even though there is some, and blanks alone count as nothing.
  std::vector<Case> cases = {
      {"journal lines", false, {"/bin/sh", "-c", "printf '2024/03/07 09:05:00 now serving: web tcp 80 -> 127.0.0.1:8080\\n'"},
       "\nOstatnie wpisy dziennika usługi:\n  2024/03/07 09:05:00 now serving: web tcp 80 -> 127.0.0.1:8080\n"},
      {"last eight", false, {"/bin/sh", "-c", "for i in $(seq 1 12); do echo j$i; done"},
       "\nOstatnie wpisy dziennika usługi:\n  j5\n  j6\n  j7\n  j8\n  j9\n  j10\n  j11\n  j12\n"},
      {"journal fails", false, {"/bin/sh", "-c", "echo no access; exit 1"}, ""},
      {"journal silent", false, {"/bin/sh", "-c", "echo '   '"}, ""},
      {"no journalctl", false, {tmp_.file("no-such-program")}, ""},
      {"no journal asked", false, {}, ""},
      {"the log file wins", true, {"/bin/sh", "-c", "echo journal"}, "\nOstatnie wpisy dziennika usługi:\n  from the file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path, so each one puts the file into the state it needs; unlink on a file
    // that isn't there just fails and changes nothing.
    if (c.log_file) write_file(log, "from the file\n");
    else
      unlink(log.c_str());
    std::ostringstream out;
    EXPECT_EQ(cli::status_report(out, log, c.journal), 0);
    EXPECT_EQ(out.str(), head + c.section);
  }
  unsetenv("HARBRIX_AGENT_CONFIG");
}

// The real journal is asked for this service's lines only, as the agent wrote them.
TEST(JournalCommand, AsksForTheServiceLines) {
  // The order of the arguments is compared too. Eight lines are as many as log_tail keeps, and the
  // cat output leaves out the journal's own time and host, so the lines look like those of the log
  // file.
  EXPECT_EQ(cli::journal_command(),
            (std::vector<std::string>{"journalctl", "--unit=harbrix-agent.service", "--lines=8", "--output=cat",
                                      "--no-pager", "--quiet"}));
}

}  // namespace
}  // namespace harbrix::testing
