// Black-box tests of `harbrix-agent run`: the settings checks, the start and stop lines, the log
// line format, and the stop signals while the panel cannot be reached.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>

#include "../agent/local_service.h"
#include "../support/as_root.h"
#include "base/net.h"
#include "binary.h"
#include "cli/dispatch.h"
#include "cli/run_lock.h"
#include "cli/settings.h"
#include "edge.h"
#include "relay/os_net.h"
#include "standin.h"
#include "wg/key.h"

namespace harbrix::testing {
namespace {

using namespace std::chrono_literals;

// Given an unusual value so that no_secrets can search both output streams for it without matching
// ordinary text.
const char kApiKey[] = "hx_live_RunSECRETkey";

// A final newline adds no empty element: "a\nb\n" gives two lines and empty text gives none. The
// size checks in the tests count on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The message of a log line "YYYY/MM/DD HH:MM:SS message"; "<not a log line>" otherwise.
std::string logged(const std::string& line) {
  // regex_match must cover the whole line, so a line with anything before the date is not
  // accepted. Cutting off the time leaves a message that can be compared exactly.
  static const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::smatch m;
  // The line is returned inside the marker, so a failed comparison prints what was really written.
  if (!std::regex_match(line, m, re)) return "<not a log line: " + line + ">";
  return m[1];
}

// Escapes just the quote and the backslash, so a"b becomes a\"b. Control characters pass through
// as they are and would make the file invalid JSON.
std::string json_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

class RunCommandTest : public ::testing::Test {
 protected:
  // start() returns an error object that converts to true on failure, hence ASSERT_FALSE.
  void SetUp() override { ASSERT_FALSE(panel_.start()); }

  std::string settings_file() const { return tmp_.file("conf/agent.json"); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", tmp_.file("home")}, {"PATH", "/usr/bin:/bin"}, {"HARBRIX_AGENT_CONFIG", settings_file()}};
  }
  void write_settings(const std::string& panel, const std::string& api_key, const std::string& private_key) {
    // The name is fixed because the registration test looks for "biuro" in the request body. An
    // empty argument is written as an empty string; the key itself stays in the file.
    write_file(settings_file(), "{\"panel\":\"" + json_text(panel) + "\",\"apiKey\":\"" + json_text(api_key) +
                                    "\",\"privateKey\":\"" + json_text(private_key) + "\",\"name\":\"biuro\"}");
  }
  std::string start_line(const std::string& panel) const {
    return std::string("harbrix-agent ") + cli::kVersion + "; settings: " + settings_file() + "; panel: " + panel;
  }
  static void no_secrets(const RunResult& r, const std::string& private_key) {
    for (const std::string& s : {std::string(kApiKey), private_key}) {
      // find("") returns 0 and not npos, so the empty key of one settings case would fail both
      // checks.
      if (s.empty()) continue;
      EXPECT_EQ(r.out.find(s), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(s), std::string::npos) << r.err;
    }
  }

  TempDir tmp_;
  standin::PanelStandin panel_;
  std::string key_ = wg::generate_key().value().string();
};

TEST_F(RunCommandTest, NoSettingsFile) {
  RunResult r = run_agent({"run"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "harbrix-agent: this computer is not connected yet: run harbrix-agent login first\n");
}

TEST_F(RunCommandTest, SettingsThatCannotBeUsed) {
  struct Case {
    std::string panel, api_key, private_key, want;
  };
  // The two extra slashes show that the start line prints the address exactly as stored.
  const std::string url = panel_.url() + "//";
  // Each case spoils one value and leaves the others good, so the message can come from that value
  // alone. The texts for bad keys are taken from wg::parse_key, so a change of its wording does
  // not break this test. A WireGuard key is 44 base64 characters; cutting it to 43 drops the
  // closing "=".
  std::vector<Case> cases = {
      {"", kApiKey, key_, "no panel address in the settings (run harbrix-agent login)"},
      {url, "", key_, "no API key in the settings (run harbrix-agent login)"},
      {url, kApiKey, "", "no WireGuard key in the settings (run harbrix-agent login)"},
      {url, kApiKey, "not-a-key", "the saved key: " + wg::parse_key("not-a-key").error().message()},
      {url, kApiKey, key_.substr(0, 43), "the saved key: " + wg::parse_key(key_.substr(0, 43)).error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    write_settings(c.panel, c.api_key, c.private_key);
    RunResult r = run_agent({"run"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto ls = lines_of(r.err);
    // An ASSERT, because the indexes below would read past the end of a shorter vector.
    ASSERT_EQ(ls.size(), 3u) << r.err;
    EXPECT_EQ(logged(ls[0]), start_line(c.panel));  // the panel as stored, slashes included
    EXPECT_EQ(logged(ls[1]), "stopped");
    // The final error is printed without a timestamp, so it is compared directly and not through
    // logged().
    EXPECT_EQ(ls[2], "harbrix-agent: " + c.want);
    no_secrets(r, c.private_key);
  }
  // Counted over all the cases: bad settings end the run before a single request is sent.
  EXPECT_EQ(panel_.request_count(), 0u);
}

// The panel cannot be reached at start; a stop signal ends the wait for the next attempt.
TEST_F(RunCommandTest, StopSignalWhileThePanelCannotBeReached) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    standin::Reply busy;
    busy.status = 503;
    // The code in this body is what the log line shows in parentheses after the 503.
    busy.body = R"({"error":{"code":"maintenance"}})";
    panel_.set_reply("/api/agent/register", busy);
    write_settings(panel_.url(), kApiKey, key_);
    // The agent has no test setting for its intervals: this one changes nothing.
    auto e = env();
    e["HARBRIX_TEST_POLL_MS"] = "1";
    AgentProcess p({"run"}, e);
    // The signal may go only after this line, when the first attempt has failed and the agent is
    // waiting for the next one. An earlier signal could interrupt the request itself and change
    // the log.
    ASSERT_TRUE(p.wait_for_err("trying again in 5s\n")) << p.err();
    p.signal(sig);
    p.signal(sig);  // a second one while stopping changes nothing
    RunResult r = p.wait();
    // An agent stopped before it ever connected ends with 1; tunnels_test.cc shows a connected one
    // ending with 0.
    EXPECT_EQ(r.status, 1) << r.err;
    auto ls = lines_of(r.err);
    ASSERT_EQ(ls.size(), 4u) << r.err;
    EXPECT_EQ(logged(ls[0]), start_line(panel_.url()));
    EXPECT_EQ(logged(ls[1]), "could not reach the panel (the panel answered 503 (maintenance)); trying again in 5s");
    EXPECT_EQ(logged(ls[2]), "stopped");
    EXPECT_EQ(ls[3], "harbrix-agent: context canceled");
    no_secrets(r, key_);
    // The registration carried this computer's key and name.
    auto reqs = panel_.requests();
    // One request proves that the signal ended the 5 s wait and did not bring on another attempt.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/agent/register");
    // The settings hold the private key; what the panel receives is the public key derived from
    // it.
    EXPECT_NE(reqs[0].body.find(wg::parse_key(key_).value().public_key().string()), std::string::npos);
    EXPECT_NE(reqs[0].body.find("\"biuro\""), std::string::npos);
    panel_.clear_requests();
  }
}

// A shell starts background jobs with SIGINT ignored; run still stops on it.
TEST_F(RunCommandTest, StopSignalThatTheParentIgnored) {
  panel_.set_reply("/api/agent/register", standin::Reply{503, "", {}, {}, "application/json"});
  write_settings(panel_.url(), kApiKey, key_);
  // An ignored signal stays ignored across fork and exec, while a handler would be reset. So
  // SIG_IGN has to be in place before AgentProcess starts the child.
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old);
  AgentProcess p({"run"}, env());
  // Restored before the first ASSERT, which could otherwise leave the test process deaf to Ctrl-C.
  sigaction(SIGINT, &old, nullptr);
  ASSERT_TRUE(p.wait_for_err("trying again in 5s\n")) << p.err();
  p.signal(SIGINT);
  // Bounded: the child is killed if the signal went nowhere.
  RunResult r = p.wait(std::chrono::seconds(3));
  EXPECT_EQ(r.status, 1) << r.err;
  auto ls = lines_of(r.err);
  ASSERT_EQ(ls.size(), 4u) << r.err;
  EXPECT_EQ(logged(ls[2]), "stopped");
  EXPECT_EQ(ls[3], "harbrix-agent: context canceled");
}

// Every relayed connection holds descriptors: run raises its soft limit to the hard one.
TEST_F(RunCommandTest, RaisesTheOpenFilesLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // With a hard limit of 256 there would be nothing left to raise, and with a lower one setrlimit
  // would refuse a soft limit above it.
  if (old.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to show anything";
  panel_.set_reply("/api/agent/register", standin::Reply{503, "", {}, {}, "application/json"});
  write_settings(panel_.url(), kApiKey, key_);
  rlimit low = old;
  // Only the soft limit is lowered. The child inherits both, and a process may raise its soft
  // limit up to the hard one without privileges.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  AgentProcess p({"run"}, env());
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(p.wait_for_err("trying again in 5s\n")) << p.err();
  rlimit child{};
  // A null new limit makes prlimit just read. The log line awaited above shows that the child is
  // already past its startup.
  ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &child), 0);
  EXPECT_EQ(child.rlim_cur, old.rlim_max);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().status, 1);
}

TEST_F(RunCommandTest, PanelThatIsNotListening) {
  std::string url = panel_.url();
  panel_.stop();
  write_settings(url, kApiKey, key_);
  AgentProcess p({"run"}, env());
  ASSERT_TRUE(p.wait_for_err("trying again in 5s\n")) << p.err();
  p.signal(SIGTERM);
  RunResult r = p.wait();
  EXPECT_EQ(r.status, 1);
  auto ls = lines_of(r.err);
  ASSERT_EQ(ls.size(), 4u) << r.err;
  // rfind(text, 0) == 0 tests for a prefix. The reason inside the parentheses is left open.
  EXPECT_EQ(logged(ls[1]).rfind("could not reach the panel (", 0), 0u) << ls[1];
  EXPECT_EQ(logged(ls[2]), "stopped");
  EXPECT_EQ(ls[3], "harbrix-agent: context canceled");
}

// The files in a folder, by name.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The settings file is the only file run leaves where the settings are: its lock is in the
// user's runtime folder while it runs, holding its PID, and gone when it ends.
TEST_F(RunCommandTest, RunLockIsInTheRuntimeFolderNotBesideTheSettings) {
  panel_.set_reply("/api/agent/register", standin::Reply{503, "", {}, {}, "application/json"});
  write_settings(panel_.url(), kApiKey, key_);
  const std::string lock = cli::lock_path_for(settings_file());
  const std::string dir = "/tmp/harbrix-agent-" + std::to_string(geteuid());
  EXPECT_EQ(lock.rfind(dir + "/harbrix-agent-", 0), 0u) << lock;
  AgentProcess p({"run"}, env());
  ASSERT_TRUE(p.wait_for_err("trying again in 5s\n")) << p.err();
  EXPECT_EQ(names_in(tmp_.file("conf")), std::vector<std::string>{"agent.json"});
  EXPECT_EQ(read_file(lock), std::to_string(p.pid()) + "\n");
  EXPECT_EQ(cli::running_pid(settings_file()), p.pid());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().status, 1);
  EXPECT_EQ(names_in(tmp_.file("conf")), std::vector<std::string>{"agent.json"});
  EXPECT_NE(::access(lock.c_str(), F_OK), 0);
  EXPECT_EQ(cli::running_pid(settings_file()), 0);
}

// Two runs of one settings file conflict whether or not either has $XDG_RUNTIME_DIR (a
// service, a cron job, a plain sudo, a desktop session).
TEST_F(RunCommandTest, SecondRunIsRefusedWhateverItsEnvironment) {
  panel_.set_reply("/api/agent/register", standin::Reply{503, "", {}, {}, "application/json"});
  write_settings(panel_.url(), kApiKey, key_);
  ::mkdir(tmp_.file("xdg1").c_str(), 0700);
  ::mkdir(tmp_.file("xdg2").c_str(), 0700);
  auto with = [&](const std::string& xdg) {
    auto e = env();
    if (!xdg.empty()) e["XDG_RUNTIME_DIR"] = tmp_.file(xdg);
    return e;
  };
  for (auto [first_xdg, second_xdg] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"", "xdg1"}, {"xdg1", ""}, {"xdg1", "xdg2"}}) {
    SCOPED_TRACE("first: " + first_xdg + ", second: " + second_xdg);
    AgentProcess first({"run"}, with(first_xdg));
    ASSERT_TRUE(first.wait_for_err("trying again in 5s\n")) << first.err();
    RunResult second = run_agent({"run"}, with(second_xdg));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "harbrix-agent: another harbrix-agent (PID " + std::to_string(first.pid()) +
                              ") is already running with the settings " + settings_file() + "\n");
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait().status, 1);
  }
}

// Run as another user: a runtime folder that is not that user's own, or a lock in it that
// belongs to someone else (root's, left by a run by hand), stops run with a line that says what
// to remove, before the panel is asked anything; a stale lock of its own is taken.
TEST_F(RunCommandTest, RuntimeFolderOrLockOfSomeoneElse) {
  HARBRIX_AS_ROOT("runs the agent as another user");
  const uid_t u = 64321;
  const std::string us = std::to_string(u);
  const std::string dir = "/tmp/harbrix-agent-" + us;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove_all(dir + ".real", ec);
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  const std::string settings = tmp_.file("u/agent.json");
  write_file(settings, "{\"panel\":\"" + panel_.url() + "\",\"apiKey\":\"" + kApiKey + "\",\"privateKey\":\"" + key_ +
                           "\"}");
  ASSERT_EQ(::chown(tmp_.file("u").c_str(), u, u), 0);
  ASSERT_EQ(::chown(settings.c_str(), u, u), 0);
  const std::map<std::string, std::string> uenv = {
      {"HOME", tmp_.file("u")}, {"PATH", "/usr/bin:/bin"}, {"HARBRIX_AGENT_CONFIG", settings}};
  const std::string own_lock = cli::lock_path_for(settings);
  const std::string lock = dir + own_lock.substr(own_lock.rfind('/'));
  auto folder = [&](mode_t mode, uid_t owner) {
    ASSERT_EQ(::mkdir(dir.c_str(), mode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
  };
  const std::string not_private = "harbrix-agent: " + dir + " is not a private folder of this user: ";
  const std::string again = "; remove it, then start again\n";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string err;
  };
  std::vector<Case> cases = {
      {"a folder of root", [&] { folder(0700, 0); },
       not_private + "it belongs to uid 0, not to this user (uid " + us + ")" + again},
      {"a folder others can open", [&] { folder(0755, u); }, not_private + "other users can open it (mode 0755)" + again},
      {"a symbolic link to a folder of its own",
       [&] {
         ASSERT_EQ(::mkdir((dir + ".real").c_str(), 0700), 0);
         ASSERT_EQ(::chown((dir + ".real").c_str(), u, u), 0);
         ASSERT_EQ(::symlink((dir + ".real").c_str(), dir.c_str()), 0);
       },
       not_private + "it is a symbolic link" + again},
      {"a lock left by root",
       [&] {
         folder(0700, u);
         write_file(lock, "1\n");
       },
       "harbrix-agent: the run lock " + lock + " belongs to uid 0, not to uid " + us +
           "; if no harbrix-agent runs with the settings " + settings + ", remove it\n"},
  };
  // The panel refuses the key, so that a run that goes on ends at once.
  panel_.set_reply("/api/agent/register", standin::Reply{401, "", {}, {}, "application/json"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    RunResult r = run_agent({"run"}, uenv, "", u);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(panel_.request_count(), 0u);
    // Nor does tunnels ask a socket there.
    if (c.err.rfind(not_private, 0) == 0) {
      RunResult t = run_agent({"tunnels"}, uenv, "", u);
      EXPECT_EQ(t.status, 1);
      const std::string why = c.err.substr(15, c.err.size() - 16);  // without "harbrix-agent: " and "\n"
      EXPECT_NE(t.err.find(why), std::string::npos) << t.err;
    }
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(dir + ".real", ec);
  }

  // A lock of its own that no agent holds (one that was killed) is taken.
  panel_.set_reply("/api/agent/register", standin::Reply{503, "", {}, {}, "application/json"});
  folder(0700, u);
  write_file(lock, "99999\n");
  ASSERT_EQ(::chown(lock.c_str(), u, u), 0);
  AgentProcess p({"run"}, uenv, u);
  ASSERT_TRUE(p.wait_for_err("trying again in 5s\n")) << p.err();
  EXPECT_EQ(read_file(lock), std::to_string(p.pid()) + "\n");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().status, 1);
  EXPECT_NE(::access(lock.c_str(), F_OK), 0);
  std::filesystem::remove_all(dir, ec);
}

// With no place for a lock at all (here /tmp read-only, in a mount namespace of the run), run
// says that a second agent cannot be refused and goes on.
TEST_F(RunCommandTest, NoPlaceForTheLockIsLoggedAndRunGoesOn) {
  HARBRIX_AS_ROOT("makes a mount namespace");
  panel_.set_reply("/api/agent/register", standin::Reply{401, "", {}, {}, "application/json"});
  write_settings(panel_.url(), kApiKey, key_);
  const std::string lock = cli::lock_path_for(settings_file());
  ::mkdir(cli::runtime_dir(settings_file()).c_str(), 0700);
  RunResult r = run_wrapped({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                             "mount --bind /tmp /tmp && mount -o remount,ro,bind /tmp && exec \"$0\" \"$@\""},
                            {"run"}, env());
  EXPECT_EQ(r.status, 1);
  auto ls = lines_of(r.err);
  ASSERT_GE(ls.size(), 3u) << r.err;
  EXPECT_EQ(logged(ls[0]), start_line(panel_.url()));
  EXPECT_EQ(logged(ls[1]),
            "a second agent with these settings cannot be refused: run lock " + lock + ": Read-only file system");
  EXPECT_EQ(panel_.requests().size(), 1u);  // it went on to register
  EXPECT_NE(::access(lock.c_str(), F_OK), 0);
}

// Root running the system settings by hand makes its lock in the service's runtime folder,
// which belongs to the service's user, and gives the lock to that user: a lock it leaves
// behind (killed) cannot lock the service out. Root trusts such a folder only where only root
// can write.
TEST(RunLockOfRoot, LockInTheServiceFolderBelongsToTheServiceUser) {
  HARBRIX_AS_ROOT("makes the service's folder of another user");
  const uid_t service_user = 64322;
  TempDir tmp;
  const std::string settings = tmp.file("etc/agent.json");
  write_file(settings, "{}");
  cli::set_system_dir_for_tests(tmp.file("etc"));
  cli::set_service_dir_for_tests(tmp.file("run/harbrix-agent"));
  const std::string lock = tmp.file("run/harbrix-agent/agent.lock");
  EXPECT_EQ(cli::lock_path_for(settings), lock);
  for (mode_t parent : {0755, 0777}) {
    SCOPED_TRACE(parent);
    std::error_code ec;
    std::filesystem::remove_all(tmp.file("run"), ec);
    ASSERT_EQ(::mkdir(tmp.file("run").c_str(), parent), 0);
    ASSERT_EQ(::chmod(tmp.file("run").c_str(), parent), 0);
    ASSERT_EQ(::mkdir(tmp.file("run/harbrix-agent").c_str(), 0700), 0);
    ASSERT_EQ(::chown(tmp.file("run/harbrix-agent").c_str(), service_user, service_user), 0);
    auto held = cli::RunLock::take(settings);
    if (parent == 0777) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().message(), tmp.file("run/harbrix-agent") +
                                            " is not a private folder of this user: it belongs to uid 64322, not to "
                                            "this user (uid 0); remove it, then start again");
      continue;
    }
    ASSERT_TRUE(held) << held.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, service_user);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(lock), std::to_string(getpid()) + "\n");
    EXPECT_EQ(cli::running_pid(settings), getpid());
    auto second = cli::RunLock::take(settings);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another harbrix-agent (PID " + std::to_string(getpid()) +
                                            ") is already running with the settings " + settings);
  }
  cli::set_system_dir_for_tests("/etc/harbrix");
  cli::set_service_dir_for_tests("/run/harbrix-agent");
}

// Reads `fd` until what came holds `text`; bounded.
bool read_until(int fd, const std::string& text, std::string& got) {
  char buf[4096];
  for (int i = 0; i < 1000 && got.find(text) == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) < 0) return false;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.find(text) != std::string::npos;
}

// Whether the child has not ended yet; it is left to be reaped by wait_status.
bool still_running(pid_t pid) {
  siginfo_t si{};
  return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0;
}

// `harbrix-agent run 2>&1 | head -c 100`: the reader of the log goes away while the agent
// serves. The lines it logs afterwards are lost; the tunnels keep working and a stop signal
// still ends it cleanly.
TEST_F(RunCommandTest, ServesOnWhenTheReaderOfItsLogIsGone) {
  using agent::testing::tcp_ask;
  agent::testing::TcpEcho echo("e:");
  auto closed = osnet::listen_tcp("127.0.0.1", 0).value();
  const int nothing = closed->local_addr().port;
  ASSERT_FALSE(closed->close());
  edge::Options eo;
  eo.api_key = kApiKey;
  eo.edge_address = parse_ip("10.78.0.1").value();
  eo.agent_address = parse_ip("10.78.0.2").value();
  auto started = edge::Edge::start(eo);
  ASSERT_TRUE(started) << started.error().message();
  auto& e = **started;
  ASSERT_FALSE(e.set_services({{"web", "tcp", 0, 80, echo.port()}, {"down", "tcp", 0, 81, nothing}}));
  auto port_of = [&](const std::string& id) -> uint16_t {
    for (const auto& f : e.forwards())
      if (f.service.id == id && f.transport == "tcp") return f.public_addr.port;
    return 0;
  };
  write_settings(e.panel_url(), kApiKey, key_);

  int err_fd = -1;
  pid_t pid = spawn_agent_err_pipe({"run"}, env(), err_fd);
  std::string log;
  ASSERT_TRUE(read_until(err_fd, "now serving: ", log)) << log;
  // Asked only while the agent runs: through a dead agent the edge's dial waits a minute.
  auto relayed = [&](const std::string& what) {
    for (int i = 0; i < 100 && still_running(pid); ++i) {
      if (tcp_ask("127.0.0.1", port_of("web"), what, what.size() + 2) == "e:" + what) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(relayed("a"));

  close(err_fd);
  // Each of these is logged at once: a local port where nothing listens.
  for (int i = 0; i < 3 && still_running(pid); ++i) EXPECT_EQ(tcp_ask("127.0.0.1", port_of("down"), "x", 1), "");
  EXPECT_TRUE(relayed("b"));
  EXPECT_TRUE(still_running(pid));
  kill(pid, SIGTERM);
  // "stopped" cannot be written either: the exit status is still that of a clean stop.
  EXPECT_EQ(wait_status(pid, 10s), 0);
}

// Reports to standard output that nobody reads (`harbrix-agent version | true`) are lost; the
// command still ends with its own exit status.
TEST_F(RunCommandTest, ReportsNobodyReads) {
  write_settings(panel_.url(), kApiKey, key_);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  std::vector<Case> cases = {{{}, 0}, {{"version"}, 0}, {{"--version"}, 0}, {{"pubkey"}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    RunResult r = run_agent_into_closed_pipe(c.args, env());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace harbrix::testing
