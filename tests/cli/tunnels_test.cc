// Black-box tests of what the running agent tells: the run lock, the live view through
// `harbrix-agent tunnels` (text and --json), and the log lines about what is served and about
// local ports where nothing listens. The agent binary runs against the edge stand-in (panel and
// WireGuard node in this process) on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <sstream>

#include "../agent/local_service.h"
#include "base/json.h"
#include "binary.h"
#include "cli/run_lock.h"
#include "cli/tunnels.h"
#include "edge.h"
#include "standin.h"
#include "wg/key.h"

namespace harbrix::testing {
namespace {

using namespace std::chrono_literals;
using agent::testing::tcp_ask;
using agent::testing::TcpEcho;

const char kApiKey[] = "hx_live_TunnelsSECRET";

// A port on loopback where nothing listens (bound, then closed).
uint16_t closed_port() {
  auto l = osnet::listen_tcp("127.0.0.1", 0).value();
  uint16_t p = l->local_addr().port;
  EXPECT_FALSE(l->close());
  return p;
}
uint16_t closed_udp_port() {
  auto l = osnet::listen_udp("127.0.0.1", 0).value();
  uint16_t p = l->local_addr().port;
  EXPECT_FALSE(l->close());
  return p;
}

class TunnelsTest : public ::testing::Test {
 protected:
  // Made here with mode 0700, the mode the XDG standard requires for a runtime directory.
  void SetUp() override { ::mkdir(tmp_.file("run").c_str(), 0700); }

  std::string settings_file() const { return tmp_.file("agent.json"); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", tmp_.file("home")},
            {"PATH", "/usr/bin:/bin"},
            {"HARBRIX_AGENT_CONFIG", settings_file()},
            {"XDG_RUNTIME_DIR", tmp_.file("run")}};
  }
  void write_settings(const std::string& panel) {
    write_file(settings_file(), "{\"panel\":\"" + panel + "\",\"apiKey\":\"" + kApiKey + "\",\"privateKey\":\"" +
                                    key_ + "\",\"name\":\"biuro\"}");
  }
  // The edge stand-in with `services` announced and forwarded.
  std::unique_ptr<edge::Edge> start_edge(const std::vector<edge::Service>& services) {
    edge::Options eo;
    eo.api_key = kApiKey;
    eo.edge_address = parse_ip("10.77.0.1").value();
    eo.agent_address = parse_ip("10.77.0.2").value();
    auto e = edge::Edge::start(eo);
    if (!e) {
      ADD_FAILURE() << e.error().message();
      return nullptr;
    }
    if (Error err = (*e)->set_services(services)) ADD_FAILURE() << err.message();
    return std::move(*e);
  }
  static uint16_t public_port(const edge::Edge& e, const std::string& id, const std::string& transport = "tcp") {
    for (const auto& f : e.forwards())
      if (f.service.id == id && f.transport == transport) return f.public_addr.port;
    return 0;
  }
  static bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 200; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir tmp_;
  std::string key_ = wg::generate_key().value().string();
};

TEST_F(TunnelsTest, NoAgentRunning) {
  struct Case {
    std::string name;
    bool settings;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string none = "harbrix-agent: no agent is running with the settings " + settings_file() +
                           " (start one: harbrix-agent run, or systemctl start harbrix-agent)\n";
  const std::string not_connected = "harbrix-agent: " + settings_file() +
                                    " (named by HARBRIX_AGENT_CONFIG) does not exist; this computer is not connected "
                                    "yet: run harbrix-agent login first\n";
  std::vector<Case> cases = {
      {"no settings", false, {"tunnels"}, not_connected},
      {"no settings, json", false, {"tunnels", "--json"}, not_connected},
      {"settings, no agent", true, {"tunnels"}, none},
      {"settings, no agent, json", true, {"tunnels", "--json"}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.settings) write_settings("http://127.0.0.1:1");
    RunResult r = run_agent(c.args, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Without $XDG_RUNTIME_DIR the same folder is asked, and the answer is the same.
  auto e = env();
  e.erase("XDG_RUNTIME_DIR");
  RunResult r = run_agent({"tunnels"}, e);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, none);
}

// A live view that does not decode: an English error line, exit status 1.
TEST_F(TunnelsTest, UnreadableLiveView) {
  write_settings("http://127.0.0.1:1");
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", tmp_.file("run").c_str(), 1), 0);
  auto sock = cli::live_socket_path(settings_file());
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(sock) << sock.error().message();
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
    const std::string text = "{\"pid\":0}";
    (void)!::write(c, text.data(), text.size());
    ::close(c);
  });
  RunResult r = run_agent({"tunnels"}, env());
  ::shutdown(fd, SHUT_RDWR);  // wakes the accept when tunnels never asked
  view.join();
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "harbrix-agent: the agent's answer cannot be read: not a live view: no pid\n");
}

// `tunnels --json` shows only what reads as a live view, written anew: bytes around or inside it
// that are not JSON never reach the terminal.
TEST_F(TunnelsTest, JsonIsReadAndWrittenAnew) {
  write_settings("http://127.0.0.1:1");
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", tmp_.file("run").c_str(), 1), 0);
  auto sock = cli::live_socket_path(settings_file());
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(sock) << sock.error().message();
  const std::string unreadable = "harbrix-agent: the agent's answer cannot be read: ";
  struct Case {
    std::string name, answer;
    int status;
    std::string out, err_start;
  } cases[] = {
      {"a view", R"({"pid":7,"settings":"/s","connected":true,"services":[{"id":"w","tunnelPort":80}],"x":null})",
       0, "{\"pid\":7,\"settings\":\"/s\",\"connected\":true,\"services\":[{\"id\":\"w\",\"tunnelPort\":80}],"
          "\"x\":null}\n", ""},
      {"escapes and bytes that are not UTF-8", "{\"pid\":7,\"edge\":\"e\\u001b[2J<\xff\",\"age\":1.5e3}",
       0, "{\"pid\":7,\"edge\":\"e\\u001b[2J\\u003c\xef\xbf\xbd\",\"age\":1.5e3}\n", ""},
      {"DEL and a C1 control (CSI)", "{\"pid\":7,\"id\":\"a\x7f\xc2\x9b" "2J\"}", 0,
       "{\"pid\":7,\"id\":\"a\\u007f\\u009b2J\"}\n", ""},
      {"a terminal command after the view", "{\"pid\":7}\x1b]0;owned\x07\n", 1, "", unreadable},
      {"not a view", R"({"pid":0})", 1, "", unreadable + "not a live view: no pid\n"},
      {"not JSON", "\x1b[2Jhello", 1, "", unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(sock->c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(sock->size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, sock->data(), sock->size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    std::thread view([fd, answer = c.answer] {
      int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) return;
      (void)!::write(conn, answer.data(), answer.size());
      ::close(conn);
    });
    RunResult r = run_agent({"tunnels", "--json"}, env());
    ::shutdown(fd, SHUT_RDWR);  // wakes the accept when tunnels never asked
    view.join();
    ::close(fd);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.ends_with("\n") && r.err.size() > unreadable.size()) << r.err;
    }
  }
}

// Registering (the panel answers 503): one agent holds the settings, a second run is refused
// at once naming the first one's PID, and the live view says the agent is still connecting.
TEST_F(TunnelsTest, OneAgentPerSettingsFile) {
  standin::PanelStandin panel;
  ASSERT_FALSE(panel.start());
  // A steady 503 keeps the agent registering, which is the state this test needs from start to
  // end.
  panel.set_reply("/api/agent/register", standin::Reply{503, "", {}, {}, "application/json"});
  write_settings(panel.url());
  AgentProcess first({"run"}, env());
  // By this line the first agent already holds the settings. Starting the second run earlier would
  // be a race for the lock.
  ASSERT_TRUE(first.wait_for_err("trying again in 5s\n")) << first.err();

  RunResult second = run_agent({"run"}, env());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  // This is the whole of stderr: the refusal comes before any start line is logged.
  EXPECT_EQ(second.err, "harbrix-agent: another harbrix-agent (PID " + std::to_string(first.pid()) +
                            ") is already running with the settings " + settings_file() + "\n");

  RunResult t = run_agent({"tunnels"}, env());
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, "Agent działa (PID " + std::to_string(first.pid()) + "), ustawienia: " + settings_file() +
                       "\nAgent łączy się jeszcze z panelem; żaden tunel nie jest jeszcze obsługiwany.\n");
  RunResult j = run_agent({"tunnels", "--json"}, env());
  EXPECT_EQ(j.status, 0);
  // Even before the agent has connected, the output must be valid JSON.
  auto v = json::parse(j.out);
  ASSERT_TRUE(v) << j.out;

  first.signal(SIGTERM);
  // The wait makes sure the process is gone before the third one starts; a run that began sooner
  // could still be refused.
  EXPECT_EQ(first.wait().status, 1);
  // Once it has gone, the next run takes the settings.
  AgentProcess third({"run"}, env());
  EXPECT_TRUE(third.wait_for_err("trying again in 5s\n")) << third.err();
  third.signal(SIGTERM);
  RunResult r3 = third.wait();
  EXPECT_EQ(r3.status, 1);
  EXPECT_EQ(r3.err.find("already running"), std::string::npos) << r3.err;
}

// An agent started without $XDG_RUNTIME_DIR (cron, a plain sudo) is found all the same, from
// an environment with it and from one without.
TEST_F(TunnelsTest, AgentStartedWithoutXdgRuntimeDir) {
  standin::PanelStandin panel;
  ASSERT_FALSE(panel.start());
  panel.set_reply("/api/agent/register", standin::Reply{503, "", {}, {}, "application/json"});
  write_settings(panel.url());
  auto bare = env();
  bare.erase("XDG_RUNTIME_DIR");
  AgentProcess p({"run"}, bare);
  ASSERT_TRUE(p.wait_for_err("trying again in 5s\n")) << p.err();
  EXPECT_EQ(p.err().find("no live view"), std::string::npos) << p.err();
  for (const auto& e : {env(), bare}) {
    SCOPED_TRACE(e.count("XDG_RUNTIME_DIR") ? "with XDG_RUNTIME_DIR" : "without XDG_RUNTIME_DIR");
    RunResult t = run_agent({"tunnels"}, e);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "Agent działa (PID " + std::to_string(p.pid()) + "), ustawienia: " + settings_file() +
                         "\nAgent łączy się jeszcze z panelem; żaden tunel nie jest jeszcze obsługiwany.\n");
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().status, 1);
}

// A process that holds the run lock but does not answer on the socket is named, not taken for
// no agent at all.
TEST_F(TunnelsTest, LockHolderThatDoesNotAnswer) {
  write_settings("http://127.0.0.1:1");
  auto held = cli::RunLock::take(settings_file());
  ASSERT_TRUE(held) << held.error().message();
  RunResult r = run_agent({"tunnels"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "harbrix-agent: the agent (PID " + std::to_string(getpid()) + ") running with the settings " +
                       settings_file() + " does not answer on " + cli::socket_path_for(settings_file()) + "\n");
}

// Connected through the edge: what is served is logged, a local port where nothing listens is
// logged with the reason, for TCP connections and UDP datagrams alike, and `tunnels` shows the
// services with what is open now and the counts since the agent started.
TEST_F(TunnelsTest, LiveViewOfAConnectedAgent) {
  TcpEcho echo("e:");
  const uint16_t nothing = closed_port(), nothing_udp = closed_udp_port();
  auto e = start_edge({{"web", "tcp", 0, 80, echo.port()},
                       {"down", "tcp", 0, 81, nothing},
                       {"dns", "udp", 0, 53, nothing_udp}});
  ASSERT_TRUE(e);
  write_settings(e->panel_url());
  AgentProcess p({"run"}, env());
  const std::string serving = "now serving: dns udp 53 -> 127.0.0.1:" + std::to_string(nothing_udp) +
                              ", down tcp 81 -> 127.0.0.1:" + std::to_string(nothing) +
                              ", web tcp 80 -> 127.0.0.1:" + std::to_string(echo.port()) + "\n";
  ASSERT_TRUE(p.wait_for_err(serving)) << p.err();

  // Three requests, all finished by the time the view is read.
  ASSERT_TRUE(eventually([&] { return tcp_ask("127.0.0.1", public_port(*e, "web"), "a", 3) == "e:a"; }));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(tcp_ask("127.0.0.1", public_port(*e, "web"), "a", 3), "e:a");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tcp_ask("127.0.0.1", public_port(*e, "down"), "x", 1), "");
  // The first failure is logged at once, the next two are held back for a minute.
  ASSERT_TRUE(p.wait_for_err("down: 127.0.0.1:" + std::to_string(nothing) +
                             " refused 1 connection: nothing listens there\n"))
      << p.err();
  // The same for datagrams the kernel refuses for want of a listener.
  auto dns = osnet::dial_udp("127.0.0.1", public_port(*e, "dns", "udp")).value();
  ASSERT_TRUE(dns->write("q", 1));
  ASSERT_TRUE(p.wait_for_err("dns: 127.0.0.1:" + std::to_string(nothing_udp) +
                             " refused 1 datagram: nothing listens there\n"))
      << p.err();
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(dns->write("q", 1));
  ASSERT_TRUE(eventually([&] {
    RunResult j = run_agent({"tunnels", "--json"}, env());
    return j.out.find("\"failedConnections\":3") != std::string::npos &&
           j.out.find("\"failedDatagrams\":12") != std::string::npos &&
           j.out.find("\"connections\":0,\"connectionsTotal\":3") != std::string::npos;
  }));
  EXPECT_EQ(p.err().find("refused 11 datagrams"), std::string::npos);  // not before its minute

  RunResult t = run_agent({"tunnels"}, env());
  EXPECT_EQ(t.status, 0) << t.err;
  const std::string pid = std::to_string(p.pid());
  std::regex want("Agent działa \\(PID " + pid + "\\), ustawienia: " + settings_file() +
                  "\nEdge 127\\.0\\.0\\.1:[0-9]+, ostatni handshake: [0-9]+ s temu\n"
                  "dns  udp  53 -> 127\\.0\\.0\\.1:" + std::to_string(nothing_udp) +
                  "  sesje teraz: 1, od startu: 1  bajty do usługi: 12, od usługi: 0  nieudane datagramy lokalne: 12\n"
                  "down  tcp  81 -> 127\\.0\\.0\\.1:" + std::to_string(nothing) +
                  "  połączenia teraz: 0, od startu: 0  bajty do usługi: 0, od usługi: 0  nieudane połączenia lokalne: 3\n"
                  "web  tcp  80 -> 127\\.0\\.0\\.1:" + std::to_string(echo.port()) +
                  "  połączenia teraz: 0, od startu: 3  bajty do usługi: 3, od usługi: 9  nieudane połączenia lokalne: 0\n");
  EXPECT_TRUE(std::regex_match(t.out, want)) << t.out;

  RunResult j = run_agent({"tunnels", "--json"}, env());
  EXPECT_EQ(j.status, 0);
  auto v = json::parse(j.out);
  ASSERT_TRUE(v) << j.out;
  int64_t pid_seen = 0, handshake = 0;
  bool connected = false;
  std::vector<std::pair<std::string, int64_t>> services;  // id, connectionsTotal
  int64_t web_in = -1, web_out = -1;
  Error err = json::Fields()
                  .integer("pid", &pid_seen)
                  .boolean("connected", &connected)
                  .integer("lastHandshake", &handshake)
                  .value("services",
                         [&](const json::Value& list) {
                           return json::decode_array(list, [&](const json::Value& s) {
                             std::string id;
                             int64_t total = 0, in = 0, out = 0;
                             Error e = json::Fields()
                                           .text("id", &id)
                                           .integer("connectionsTotal", &total)
                                           .integer("bytesIn", &in)
                                           .integer("bytesOut", &out)
                                           .decode(s);
                             services.emplace_back(id, total);
                             if (id == "web") web_in = in, web_out = out;
                             return e;
                           });
                         })
                  .decode(*v);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(pid_seen, p.pid());
  EXPECT_TRUE(connected);
  EXPECT_GT(handshake, 0);
  EXPECT_EQ(services, (std::vector<std::pair<std::string, int64_t>>{{"dns", 0}, {"down", 0}, {"web", 3}}));
  EXPECT_EQ(web_in, 3);   // "a" three times
  EXPECT_EQ(web_out, 9);  // "e:a" three times

  // No secret in anything the agent said.
  (void)dns->close();
  for (const std::string& s : {p.err(), t.out, j.out}) {
    EXPECT_EQ(s.find(kApiKey), std::string::npos);
    EXPECT_EQ(s.find(key_), std::string::npos);
  }

  p.signal(SIGTERM);
  RunResult r = p.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  // The live view went with it.
  RunResult after = run_agent({"tunnels"}, env());
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err.rfind("harbrix-agent: no agent is running with the settings ", 0), 0u) << after.err;
}

// What the metrics address answers; empty when nothing does.
std::string http_get(uint16_t port) {
  // The 5 s apply to the dial. The context is cancelled as soon as the dial returns, whether it
  // worked or not, and the reads below do not use it.
  auto [ctx, cancel] = with_timeout(Context::background(), 5s);
  auto c = osnet::dial_tcp(ctx, "127.0.0.1", port);
  cancel();
  // A refused connection gives the same empty string as a silent one. The first half of the
  // metrics test uses this to show that the port is not served.
  if (!c) return "";
  // An HTTP/1.0 request without keep-alive makes the server close after its answer. That close is
  // what ends the read loop with 0 bytes.
  std::string req = "GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n";
  if ((*c)->write(req.data(), req.size()).err) return "";
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*c)->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  (void)(*c)->close();
  // Status line and headers are included, so the caller can check them together with the body.
  return got;
}

// Metrics only when asked for, and only on a loopback address.
TEST_F(TunnelsTest, MetricsOnlyWhenAskedAndOnlyOnLoopback) {
  TcpEcho echo("e:");
  const uint16_t nothing = closed_port(), nothing_udp = closed_udp_port();
  auto e = start_edge({{"web", "tcp", 0, 80, echo.port()},
                       {"down", "tcp", 0, 81, nothing},
                       {"dns", "udp", 0, 53, nothing_udp}});
  ASSERT_TRUE(e);
  write_settings(e->panel_url());
  {
    const uint16_t port = closed_port();
    auto en = env();
    en["HARBRIX_METRICS"] = "0.0.0.0:" + std::to_string(port);
    AgentProcess p({"run"}, en);
    ASSERT_TRUE(p.wait_for_err("HARBRIX_METRICS: \"0.0.0.0:" + std::to_string(port) +
                               "\" is not a loopback address; no metrics served\n"))
        << p.err();
    ASSERT_TRUE(p.wait_for_err("now serving:")) << p.err();
    EXPECT_EQ(http_get(port), "");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().status, 0);
  }
  const uint16_t port = closed_port();
  auto en = env();
  en["HARBRIX_METRICS"] = "127.0.0.1:" + std::to_string(port);
  AgentProcess p({"run"}, en);
  ASSERT_TRUE(p.wait_for_err("metrics on http://127.0.0.1:" + std::to_string(port) + "/metrics\n")) << p.err();
  ASSERT_TRUE(p.wait_for_err("now serving:")) << p.err();
  ASSERT_TRUE(eventually([&] { return tcp_ask("127.0.0.1", public_port(*e, "web"), "a", 3) == "e:a"; }));
  EXPECT_EQ(tcp_ask("127.0.0.1", public_port(*e, "down"), "x", 1), "");
  auto dns = osnet::dial_udp("127.0.0.1", public_port(*e, "dns", "udp")).value();
  ASSERT_TRUE(dns->write("q", 1));
  std::string m;
  // The echo's connection ends on its own time after the answer: wait for it too.
  ASSERT_TRUE(eventually([&] {
    m = http_get(port);
    return m.find("harbrix_service_failed_dials_total{service=\"down\",protocol=\"tcp\"} 1\n") != std::string::npos &&
           m.find("harbrix_service_failed_datagrams_total{service=\"dns\",protocol=\"udp\"} 1\n") != std::string::npos &&
           m.find("harbrix_service_connections{service=\"web\",protocol=\"tcp\"} 0\n") != std::string::npos;
  })) << m;
  EXPECT_EQ(m.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4", 0), 0u) << m;
  for (const std::string& want : {
           std::string("harbrix_connected 1\n"),
           std::string("# TYPE harbrix_service_connections_total counter\n"),
           std::string("harbrix_service_connections{service=\"web\",protocol=\"tcp\"} 0\n"),
           std::string("harbrix_service_received_bytes_total{service=\"down\",protocol=\"tcp\"} 0\n"),
           std::string("harbrix_service_failed_dials_total{service=\"web\",protocol=\"tcp\"} 0\n"),
           std::string("harbrix_panel_poll_failures_total 0\n"),
           std::string("harbrix_service_refused_connections_total{service=\"web\",protocol=\"tcp\"} 0\n"),
           std::string("# TYPE harbrix_relay_connections_limit gauge\n"),
       })
    EXPECT_NE(m.find(want), std::string::npos) << want << m;
  std::smatch got;
  ASSERT_TRUE(std::regex_search(m, got, std::regex("harbrix_service_connections_total\\{service=\"web\",protocol=\"tcp\"\\} ([0-9]+)\n")));
  EXPECT_GE(std::stoi(got[1]), 1);
  ASSERT_TRUE(std::regex_search(m, got, std::regex("harbrix_tunnel_last_handshake_age_seconds ([0-9]+)\n"))) << m;
  EXPECT_LT(std::stoi(got[1]), 60);
  EXPECT_EQ(m.find(kApiKey), std::string::npos);
  (void)dns->close();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().status, 0);
}

// What the metrics address answers, read with a 10 s limit on each read; empty when nothing
// answers.
std::string bounded_http_get(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  const std::string req = "GET /metrics HTTP/1.0\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

// Under a small descriptor limit the relay holds what the limit leaves room for: the
// connections past it (more than the process has descriptors for) are refused and counted,
// and the metrics are still answered, at little CPU.
TEST_F(TunnelsTest, ASmallDescriptorLimitBoundsTheRelayAndScrapesAreAnswered) {
  TcpEcho echo("e:");
  auto e = start_edge({{"web", "tcp", 0, 80, echo.port()}});
  ASSERT_TRUE(e);
  write_settings(e->panel_url());
  const uint16_t port = closed_port();
  auto en = env();
  en["HARBRIX_METRICS"] = "127.0.0.1:" + std::to_string(port);
  AgentProcess p({"run"}, en, {"/usr/bin/prlimit", "--nofile=300:300"});
  ASSERT_TRUE(p.wait_for_err("now serving:")) << p.err();
  const int bound = 225;  // 300 less a quarter kept for the rest of the process
  std::vector<std::unique_ptr<StreamConn>> held;
  int refused = 0;
  for (int i = 0; i < bound + 65; ++i) {
    auto [ctx, cancel] = with_timeout(Context::background(), 5s);
    auto c = osnet::dial_tcp(ctx, "127.0.0.1", public_port(*e, "web"));
    cancel();
    if (!c) {
      // A refused connection is reset by the edge as soon as the agent resets its side: the
      // reset can come before the dial has looked at its socket.
      EXPECT_NE(c.error().message().find(std::strerror(ECONNRESET)), std::string::npos) << c.error().message();
      ++refused;
      continue;
    }
    if (agent::testing::round_trip(**c, "a", 3) == "e:a")
      held.push_back(std::move(*c));
    else
      ++refused;
  }
  EXPECT_EQ(held.size(), static_cast<size_t>(bound));
  EXPECT_EQ(refused, 65);
  std::string m = bounded_http_get(port);
  for (const std::string& want : {
           "harbrix_relay_connections_limit " + std::to_string(bound) + "\n",
           "harbrix_relay_connections_held " + std::to_string(bound) + "\n",
           std::string("harbrix_service_refused_connections_total{service=\"web\",protocol=\"tcp\"} 65\n"),
       })
    EXPECT_NE(m.find(want), std::string::npos) << want << m;
  // Idle with all of them held, the agent takes little CPU, and still answers.
  auto ticks = [&] {
    std::string stat = read_file("/proc/" + std::to_string(p.pid()) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long total = 0;
    for (int i = 3; i <= 15 && in >> f; ++i)
      if (i >= 14) total += std::stol(f);
    return total;
  };
  const long t0 = ticks();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bounded_http_get(port).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  EXPECT_LT(ticks() - t0, sysconf(_SC_CLK_TCK) / 4) << "ticks in 1 s";
  held.clear();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().status, 0);
}

// Texts from the panel are shown with their control characters escaped.
TEST(TunnelsText, EscapesOutsideText) {
  std::string view =
      R"({"pid":7,"settings":"/s","connected":true,"edge":"e\u001b[2J:1","lastHandshake":0,)"
      R"("services":[{"id":"we\nb","protocol":"both","tunnelPort":80,"local":"127.0.0.1:8080",)"
      R"("connections":1,"connectionsTotal":6,"sessions":2,"sessionsTotal":7,"bytesIn":3,"bytesOut":4,)"
      R"("failedConnections":5,"failedDatagrams":8,"error":""},)"
      R"({"id":"x","protocol":"udp","tunnelPort":53,"local":"127.0.0.1:53","error":"bad\rthing"}]})";
  auto t = cli::tunnels_text(view);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t,
            "Agent działa (PID 7), ustawienia: /s\n"
            "Edge e\\x1b[2J:1, ostatni handshake: jeszcze żadnego\n"
            "we\\nb  both  80 -> 127.0.0.1:8080  połączenia teraz: 1, od startu: 6  sesje teraz: 2, od startu: 7  "
            "bajty do usługi: 3, od usługi: 4  nieudane połączenia lokalne: 5  nieudane datagramy lokalne: 8\n"
            "x  udp  53 -> 127.0.0.1:53  nie działa: bad\\rthing\n");
  EXPECT_FALSE(cli::tunnels_text("{}"));
  EXPECT_FALSE(cli::tunnels_text("not json"));
}

}  // namespace
}  // namespace harbrix::testing
