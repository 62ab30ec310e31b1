// Black-box tests of `harbrix-agent doctor` against the edge stand-in (panel and WireGuard edge
// in this process): a table of situations, each with the steps' outcomes and the exit status.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "../agent/local_service.h"
#include "binary.h"
#include "cli/run_lock.h"
#include "cli/tunnels.h"
#include "edge.h"
#include "wg/key.h"

namespace harbrix::testing {
namespace {

using namespace std::chrono_literals;
using agent::testing::TcpEcho;

const char kApiKey[] = "hx_live_DoctorSECRET";

// Binding to port 0 lets the kernel choose a free port. The number has to be read before the
// close, and after it a connection to that port finds no listener.
uint16_t closed_port() {
  auto l = osnet::listen_tcp("127.0.0.1", 0).value();
  uint16_t p = l->local_addr().port;
  EXPECT_FALSE(l->close());
  return p;
}

// "ok Plik ustawień", "błąd Klucz API", "- Edge": each step's outcome and name.
std::vector<std::string> steps_of(const std::string& out) {
  std::vector<std::string> steps;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    // Only lines that open with a bracketed mark are steps. Advice lines and the closing sentence
    // are passed over.
    if (l.empty() || l[0] != '[') continue;
    auto close = l.find(']');
    // The search starts at the bracket and stops at the first colon, so colons later in the line,
    // as in addresses, do not matter. For "[ok]    Edge: text" the bracket closes at index 3, the
    // mark is "ok" and the name is "Edge" once the padding is cut.
    auto colon = l.find(':', close);
    std::string mark = l.substr(1, close - 1);
    std::string name = l.substr(close + 1, colon - close - 1);
    name = name.substr(name.find_first_not_of(' '));
    steps.push_back(mark + " " + name);
  }
  return steps;
}

class DoctorTest : public ::testing::Test {
 protected:
  // The run directory has to exist before any agent starts, because env() hands it out as
  // XDG_RUNTIME_DIR. The single service, web, points at the echo server's port, so its local end
  // answers.
  void SetUp() override {
    ::mkdir(tmp_.file("run").c_str(), 0700);
    edge::Options eo;
    eo.api_key = kApiKey;
    eo.edge_address = parse_ip("10.78.0.1").value();
    eo.agent_address = parse_ip("10.78.0.2").value();
    auto e = edge::Edge::start(eo);
    ASSERT_TRUE(e) << e.error().message();
    edge_ = std::move(*e);
    ASSERT_FALSE(edge_->set_services({{"web", "tcp", 0, 80, echo_.port()}}));
  }
  std::string settings_file() const { return tmp_.file("agent.json"); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", tmp_.file("home")},
            {"PATH", "/usr/bin:/bin"},
            {"HARBRIX_AGENT_CONFIG", settings_file()},
            {"XDG_RUNTIME_DIR", tmp_.file("run")}};
  }
  // The JSON is put together by hand so that a case can store a bad key or a bad address. Values
  // are not escaped, so they must not contain quotes or backslashes. The chmod sets the exact mode
  // even when the file is left from an earlier case or the umask would narrow it.
  void write_settings(const std::string& panel, const std::string& api_key, const std::string& key, int mode = 0600) {
    write_file(settings_file(),
               "{\"panel\":\"" + panel + "\",\"apiKey\":\"" + api_key + "\",\"privateKey\":\"" + key + "\",\"name\":\"b\"}",
               mode);
    ::chmod(settings_file().c_str(), mode);
  }
  // Registers this computer with the edge stand-in (which learns its key that way).
  void register_once() {
    // Needs valid settings on disk first. Waiting for "now serving:" makes sure registration is
    // over before the signal, and the exit status of 0 shows that the agent has stopped, so doctor
    // will later find none running.
    AgentProcess p({"run"}, env());
    ASSERT_TRUE(p.wait_for_err("now serving:")) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().status, 0);
  }

  TempDir tmp_;
  // Declared before edge_, so it is destroyed after it and the service's local end outlives the
  // edge. Its replies carry the prefix "e:", which tells an echoed answer from the bytes sent.
  TcpEcho echo_{"e:"};
  std::unique_ptr<edge::Edge> edge_;
  // One key for the whole test: what the edge learns in one case still holds in the next.
  std::string key_ = wg::generate_key().value().string();
};

// A missing settings file is named in the report, whether the override or the search chose it.
TEST_F(DoctorTest, MissingSettingsFileIsNamed) {
  auto plain = env();
  plain.erase("HARBRIX_AGENT_CONFIG");
  struct Case {
    std::map<std::string, std::string> env;
    std::string file;
  };
  for (const auto& c : {Case{env(), settings_file()}, Case{plain, tmp_.file("home") + "/.config/Harbrix/agent.json"}}) {
    SCOPED_TRACE(c.file);
    RunResult r = run_agent({"doctor"}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[błąd]  Plik ustawień: nie ma pliku " + c.file +
                         " (ten komputer nie jest jeszcze połączony)\n"
                         "        co zrobić: zaloguj komputer: harbrix-agent login\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DoctorTest, Situations) {
  const std::string good = edge_->panel_url();
  const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
  const uint16_t nothing = closed_port();
  uint16_t nothing_udp = 0;
  {
    auto u = osnet::listen_udp("127.0.0.1", 0).value();
    nothing_udp = u->local_addr().port;
    EXPECT_FALSE(u->close());
  }
  auto udp_service = osnet::listen_udp("127.0.0.1", 0).value();
  // Services that listen on IPv6 loopback only, out of reach of the agent's 127.0.0.1.
  auto v6_tcp = osnet::listen_tcp("::1", 0).value();
  auto v6_udp = osnet::listen_udp("::1", 0).value();
  const auto port_of = [](auto& l) { return static_cast<int>(l->local_addr().port); };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> steps;
    int status;
    std::vector<std::string> says = {};  // lines of the report, whole
  };
  auto steps_then = [&](std::vector<std::string> more) {
    std::vector<std::string> all = {"ok Plik ustawień", "ok Klucz WireGuard", "ok Adres panelu",
                                    "ok Połączenie TCP z panelem", "ok Klucz API", "ok Edge"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  std::vector<Case> cases = {
      {"no settings file", [] {}, {"błąd Plik ustawień"}, 1},
      {"settings others can read, a bad key, a panel that does not listen",
       [&] { write_settings(down, kApiKey, "not-a-key", 0644); },
       {"błąd Plik ustawień", "błąd Klucz WireGuard", "ok Adres panelu", "błąd Połączenie TCP z panelem",
        "- Klucz API", "- Edge"},
       1},
      {"a panel address that is not one", [&] { write_settings("panel.example", kApiKey, key_); },
       {"ok Plik ustawień", "ok Klucz WireGuard", "błąd Adres panelu", "- Klucz API", "- Edge"}, 1},
      {"https to a server that speaks no TLS",
       [&] { write_settings("https" + good.substr(4), kApiKey, key_); },
       {"ok Plik ustawień", "ok Klucz WireGuard", "ok Adres panelu", "ok Połączenie TCP z panelem",
        "błąd TLS z panelem", "błąd Klucz API", "- Edge"},
       1},
      {"an API key the panel refuses", [&] { write_settings(good, "hx_wrong", key_); },
       {"ok Plik ustawień", "ok Klucz WireGuard", "ok Adres panelu", "ok Połączenie TCP z panelem",
        "błąd Klucz API", "- Edge"},
       1},
      {"all well, no agent running: a handshake of its own",
       [&] {
         write_settings(good, kApiKey, key_);
         register_once();
       },
       {"ok Plik ustawień", "ok Klucz WireGuard", "ok Adres panelu", "ok Połączenie TCP z panelem", "ok Klucz API",
        "ok Edge", "ok Usługa web"},
       0},
      {"a service whose local port has nothing listening",
       [&] { ASSERT_FALSE(edge_->set_services({{"web", "tcp", 0, 80, echo_.port()}, {"db", "tcp", 0, 81, nothing}})); },
       {"ok Plik ustawień", "ok Klucz WireGuard", "ok Adres panelu", "ok Połączenie TCP z panelem", "ok Klucz API",
        "ok Edge", "ok Usługa web", "błąd Usługa db"},  // in the panel's order
       1},
      {"a udp service with nothing listening",
       [&] { ASSERT_FALSE(edge_->set_services({{"web", "tcp", 0, 80, echo_.port()}, {"dns", "udp", 0, 53, nothing_udp}})); },
       steps_then({"ok Usługa web", "błąd Usługa dns"}),
       1,
       {"[błąd]  Usługa dns: udp 127.0.0.1:" + std::to_string(nothing_udp) + ": nic tam nie słucha (port nieosiągalny)"}},
      {"a udp service that listens; services on [::1] only",
       [&] {
         ASSERT_FALSE(edge_->set_services({{"dns", "udp", 0, 53, port_of(udp_service)},
                                           {"v6", "tcp", 0, 82, port_of(v6_tcp)},
                                           {"v6u", "udp", 0, 54, port_of(v6_udp)}}));
       },
       steps_then({"ok Usługa dns", "błąd Usługa v6", "błąd Usługa v6u"}),
       1,
       {"[ok]    Usługa dns: udp 127.0.0.1:" + std::to_string(port_of(udp_service)) + " nie odrzuca datagramów",
        "[błąd]  Usługa v6: tcp 127.0.0.1:" + std::to_string(port_of(v6_tcp)) +
            ": nic tam nie słucha; usługa słucha tylko na [::1]:" + std::to_string(port_of(v6_tcp)),
        "        co zrobić: usługa musi słuchać na 127.0.0.1 (agent łączy się z 127.0.0.1:" +
            std::to_string(port_of(v6_tcp)) + "): ustaw jej adres na 127.0.0.1 albo 0.0.0.0",
        "[błąd]  Usługa v6u: udp 127.0.0.1:" + std::to_string(port_of(v6_udp)) +
            ": nic tam nie słucha; usługa słucha tylko na [::1]:" + std::to_string(port_of(v6_udp))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    RunResult r = run_agent({"doctor"}, env());
    EXPECT_EQ(steps_of(r.out), c.steps) << r.out;
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.status == 0 ? "Wszystko działa.\n" : "\n")) << r.out;
    EXPECT_EQ(r.out.find(kApiKey), std::string::npos);
    EXPECT_EQ(r.out.find(key_), std::string::npos);
    // Each failed step says what to do.
    size_t failed = 0, todo = 0;
    for (const auto& s : steps_of(r.out)) failed += s.rfind("błąd", 0) == 0;
    for (size_t at = 0; (at = r.out.find("co zrobić: ", at)) != std::string::npos; ++at) ++todo;
    EXPECT_EQ(todo, failed) << r.out;
    for (const auto& line : c.says) EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
  }
}

// With an agent running, the edge step reads its last handshake from the live view instead of
// sending one of its own.
TEST_F(DoctorTest, RunningAgentsHandshake) {
  write_settings(edge_->panel_url(), kApiKey, key_);
  AgentProcess p({"run"}, env());
  ASSERT_TRUE(p.wait_for_err("now serving:")) << p.err();
  // Traffic through the edge makes sure the tunnel has handshaken.
  uint16_t pub = 0;
  // If web has no forward, pub stays 0, no answer can come through and the assertion after the
  // loop stops the test.
  for (const auto& f : edge_->forwards())
    if (f.service.id == "web") pub = f.public_addr.port;
  bool through = false;
  // The tunnel may need a moment, so this asks up to 100 times with 50 ms between tries, about 5
  // seconds of pauses at most.
  for (int i = 0; i < 100 && !through; ++i) {
    through = agent::testing::tcp_ask("127.0.0.1", pub, "a", 3) == "e:a";
    if (!through) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(through);
  RunResult r = run_agent({"doctor"}, env());
  EXPECT_EQ(r.status, 0) << r.out;
  // The PID ties the answer to the agent started here. The text is cut before the time of the
  // handshake, which differs from run to run.
  EXPECT_NE(r.out.find("[ok]    Edge: działający agent (PID " + std::to_string(p.pid()) + "): ostatni handshake "),
            std::string::npos)
      << r.out;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().status, 0);
}

// The agent is found however it was started: one started without $XDG_RUNTIME_DIR is asked
// for its handshake, and a process that holds the run lock without answering is named; doctor
// sends no handshake of its own beside either.
TEST_F(DoctorTest, NoHandshakeBesideAnAgentFoundByItsLock) {
  write_settings(edge_->panel_url(), kApiKey, key_);
  {
    auto bare = env();
    bare.erase("XDG_RUNTIME_DIR");
    AgentProcess p({"run"}, bare);
    ASSERT_TRUE(p.wait_for_err("now serving:")) << p.err();
    RunResult r = run_agent({"doctor"}, env());
    EXPECT_NE(r.out.find("Edge: działający agent (PID " + std::to_string(p.pid()) + ")"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("odpowiada (handshake)"), std::string::npos) << r.out;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().status, 0);
  }
  auto held = cli::RunLock::take(settings_file());
  ASSERT_TRUE(held) << held.error().message();
  RunResult r = run_agent({"doctor"}, env());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("[błąd]  Edge: działający agent (PID " + std::to_string(getpid()) +
                       ") nie podaje swojego stanu\n        co zrobić: zobacz dziennik agenta (harbrix-agent status)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("odpowiada (handshake)"), std::string::npos) << r.out;
}

// A live view that does not decode fails the edge step instead of reading as an agent that has
// not connected yet.
TEST_F(DoctorTest, UnreadableLiveView) {
  write_settings(edge_->panel_url(), kApiKey, key_);
  auto sock = cli::live_socket_path(settings_file());
  ASSERT_TRUE(sock) << sock.error().message();
  ::mkdir(cli::runtime_dir(settings_file()).c_str(), 0700);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(sock->size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, sock->data(), sock->size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  std::thread view([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    const std::string text = "{\"pid\":\"not a number\",\"connected\":true}";
    (void)!::write(c, text.data(), text.size());
    ::close(c);
  });
  RunResult r = run_agent({"doctor"}, env());
  ::shutdown(fd, SHUT_RDWR);  // wakes the accept when doctor never asked
  view.join();
  ::close(fd);
  ::unlink(sock->c_str());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Edge: działający agent podał nieczytelny stan: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("co zrobić: uruchom agenta ponownie"), std::string::npos) << r.out;
}

// A panel address that does not parse is shown the way status shows one: a password written
// into it stays out of the report.
TEST_F(DoctorTest, UnparsablePanelAddressHidesItsPassword) {
  struct Case {
    std::string panel, shown;
  } cases[] = {
      {"ftp://admin:hunter2@panel.example/x", "\"ftp://***@panel.example/x\": scheme \"ftp\" is not http or https"},
      {"admin:hunter2@panel.example", "\"***@panel.example\": no scheme (http:// or https://)"},
      {"https://admin:hunter2@panel.example:99999", "\"https://***@panel.example:99999\": port 99999 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.panel);
    write_settings(c.panel, kApiKey, key_);
    RunResult r = run_agent({"doctor"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[błąd]  Adres panelu: " + c.shown + "\n"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace harbrix::testing
