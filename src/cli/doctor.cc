// doctor: checks, step by step, what the agent needs, and says for each step what to do when it
// fails. Exit status 0 only when every step passed.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "agent/live_view.h"
#include "agent/run.h"
#include "agent/service.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/doctor.h"
#include "cli/run_lock.h"
#include "cli/settings.h"
#include "cli/tunnels.h"
#include "control/control.h"
#include "relay/os_net.h"
#include "wg/key.h"
#include "wg/node.h"

namespace harbrix::cli {

using namespace std::chrono_literals;

namespace {

// Prints one result per step and counts those that did not pass; the count decides the closing
// line and the exit status of doctor_report. Each result is flushed at once, so finished steps are
// visible while a slower one still waits on the network. The stream is held by reference and must
// outlive the report.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  void ok(const std::string& step, const std::string& detail) {
    out_ << "[ok]    " << step << ": " << detail << "\n";
    out_.flush();
  }
  // Adds a second, indented line that tells the user what to do, so every failure needs a remedy
  // from its caller.
  void failed(const std::string& step, const std::string& detail, const std::string& todo) {
    out_ << "[błąd]  " << step << ": " << detail << "\n        co zrobić: " << todo << "\n";
    out_.flush();
    ++failures_;
  }
  void skipped(const std::string& step, const std::string& why) {
    out_ << "[-]     " << step << ": " << why << "\n";
    out_.flush();
    ++failures_;  // a step that could not be checked is not a pass
  }
  int failures() const { return failures_; }

 private:
  std::ostream& out_;
  int failures_ = 0;
};

// The parts of the panel's URL that the network checks need. After a successful parse the host is
// not empty, an IPv6 host has lost its brackets, and the port lies in 1 to 65535.
struct PanelAddress {
  std::string scheme, host;
  uint16_t port = 0;
};

Result<PanelAddress> parse_panel(const std::string& url) {
  PanelAddress a;
  auto sep = url.find("://");
  if (sep == std::string::npos) return fail(Error("no scheme (http:// or https://)"));
  a.scheme = url.substr(0, sep);
  if (a.scheme != "http" && a.scheme != "https") return fail(Error("scheme " + quote(a.scheme) + " is not http or https"));
  std::string rest = url.substr(sep + 3);
  // The path, query and fragment go first, so that an @ or a colon inside them cannot be taken for
  // part of the host. With none of these characters present, find_first_of gives npos and the
  // whole text stays.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Drops a user name and password. The last @ is the separator, so one inside the password does
  // not end up in the host.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string port;
  // An IPv6 literal has colons of its own, so its port is looked for only after the closing
  // bracket.
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return fail(Error("unclosed [ in the host"));
    a.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    auto colon = rest.find(':');
    a.host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (a.host.empty()) return fail(Error("no host"));
  // The scheme's default port stands when the URL names none, or when nothing follows the colon.
  a.port = a.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      // Testing p before it is multiplied keeps it within int: at most 65535 enters the next step,
      // which gives no more than 655359. The range test after the loop catches what the last digit
      // pushed over, as with 70000.
      if (c < '0' || c > '9' || p > 65535) return fail(Error("port " + quote(port) + " is not a number"));
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return fail(Error("port " + port + " is out of range"));
    a.port = static_cast<uint16_t>(p);
  }
  return a;
}

// TCP, then TLS with the system's certificates, without sending a request.
Error tls_handshake(const std::string& url) {
  CURL* h = curl_easy_init();
  if (!h) return Error("curl: no handle");
  char msg[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // CONNECT_ONLY makes curl_easy_perform stop once the connection, including TLS for an https URL,
  // is set up. Certificate checks keep curl's defaults, so a certificate that fails them makes
  // this step fail.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, msg);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (rc == CURLE_OK) return {};
  // Curl does not fill the error buffer for every failure; the general text for the code stands in
  // when it is empty.
  return Error(msg[0] ? msg : curl_easy_strerror(rc));
}

// A handshake of our own with the edge: a node with this computer's key and the edge as its
// peer, which starts one at once (the keep-alive), watched for up to `limit`.
Error own_handshake(const wg::Key& key, const control::AgentConfig& c, std::chrono::milliseconds limit) {
  auto addr = parse_ip(c.agent.address);
  if (!addr) return errorf("the panel gave an address that isn't one: %w", addr.error());
  auto edge_addr = parse_ip(c.edge.address);
  if (!edge_addr) return errorf("the panel gave an edge address that isn't one: %w", edge_addr.error());
  auto edge_key = wg::parse_key(c.edge.public_key);
  if (!edge_key) return errorf("the panel gave an edge key that isn't one: %w", edge_key.error());
  wg::Options o;
  o.private_key = key;
  o.address = *addr;
  auto node = wg::new_node(o);
  if (!node) return node.error();
  // The last value is the keep-alive in seconds; without it an idle node would have no reason to
  // start a handshake.
  if (Error e = (*node)->set_peers({{*edge_key, *edge_addr, c.edge.endpoint, 25}})) {
    (*node)->close();
    return e;
  }
  auto end = std::chrono::steady_clock::now() + limit;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < end) {
    // A time of 0 means that no handshake has completed yet. The node works on its own meanwhile,
    // so this loop only looks every 50 ms and ends early on success; with the 10 s limit of
    // doctor() that is about 200 looks at most.
    done = (*node)->peer_stats().last_handshake_unix != 0;
    if (!done) std::this_thread::sleep_for(50ms);
  }
  (*node)->close();
  if (!done) return errorf("no handshake within %v", limit);
  return {};
}

// Whether something takes UDP datagrams at host:port. An empty datagram goes out from a
// connected socket; when nothing listens, the kernel answers it with a port-unreachable, which
// on loopback is there at once and reads as ECONNREFUSED. Silence for `wait`, or an answer,
// counts as a listener (UDP has no acceptance to see).
Result<bool> udp_listens(const std::string& host, uint16_t port, std::chrono::milliseconds wait) {
  // Both pointers view the same zeroed storage, and the family set through either one is what
  // ss.ss_family reads below. Only numeric addresses are accepted; a host name ends in the error
  // branch.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return fail(Error(quote(host) + " is not an IP address"));
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error(std::string("socket: ") + std::strerror(errno)));
  // Closes the socket and passes the result through; every return after this point goes through
  // it, so the descriptor cannot leak.
  auto closing = [fd](Result<bool> r) {
    ::close(fd);
    return r;
  };
  // Connecting a UDP socket sends nothing, but it ties the socket to the peer, which is what lets
  // the kernel report a port-unreachable on it. The empty datagram is the actual probe.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::send(fd, "", 0, MSG_NOSIGNAL) < 0) {
    // errno is copied first, because building the message or closing the socket could change it.
    int e = errno;
    if (e == ECONNREFUSED) return closing(false);
    return closing(fail(Error(std::string("send: ") + std::strerror(e))));
  }
  // Only POLLIN is asked for, yet poll also reports POLLERR unasked, so a refusal ends the wait as
  // an answer does.
  pollfd p{fd, POLLIN, 0};
  int n;
  // A signal restarts the poll with the full wait, so interruptions can make the probe last longer
  // than asked.
  do n = ::poll(&p, 1, static_cast<int>(wait.count()));
  while (n < 0 && errno == EINTR);
  if (n <= 0) return closing(true);
  char b;
  // Tells an answer from a refusal: the pending socket error comes out of recv as ECONNREFUSED.
  // One byte is enough, since the content of an answer does not matter, and MSG_DONTWAIT keeps the
  // call from blocking.
  bool refused = ::recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
  return closing(!refused);
}

// How long a UDP port is watched for the kernel's refusal.
constexpr std::chrono::milliseconds kUdpProbeWait{300};

// The check of one service's local port, for each transport it is served over.
void check_service(Report& r, const agent::Service& sv) {
  const std::string step = "Usługa " + escape_controls(sv.id);
  const std::string where = escape_controls(sv.local_address());
  const auto port = static_cast<uint16_t>(sv.local_port);
  // Written as exclusions so that a service set to both transports makes both true; udp alone
  // leaves tcp false, and tcp alone leaves udp false.
  const bool tcp = sv.protocol != "udp", udp = sv.protocol != "tcp";
  // The agent dials 127.0.0.1 only: a service listening on [::1] alone is out of its reach.
  auto only_v6 = [&](const char* transport) {
    r.failed(step,
             format("%s %s: nic tam nie słucha; usługa słucha tylko na [::1]:%d", transport, where, sv.local_port),
             format("usługa musi słuchać na 127.0.0.1 (agent łączy się z %s): ustaw jej adres na 127.0.0.1 albo "
                    "0.0.0.0",
                    where));
  };
  if (tcp) {
    auto [ctx, cancel] = with_timeout(Context::background(), 5s);
    auto c = osnet::dial_tcp(ctx, sv.local_host(), port);
    cancel();
    if (!c) {
      bool v6 = false;
      if (is_refused(c.error()) && sv.local_host() == "127.0.0.1") {
        auto [ctx6, cancel6] = with_timeout(Context::background(), 5s);
        auto c6 = osnet::dial_tcp(ctx6, "::1", port);
        cancel6();
        if (c6) (void)(*c6)->close();
        v6 = bool(c6);
      }
      if (v6)
        only_v6("tcp");
      else
        r.failed(step, format("%s %s: %v", sv.protocol, where, c.error()),
                 "uruchom usługę na tym porcie albo popraw port w panelu");
      return;
    }
    (void)(*c)->close();
  }
  if (udp) {
    auto u = udp_listens(sv.local_host(), port, kUdpProbeWait);
    if (!u) {
      r.failed(step, format("udp %s: %v", where, u.error()), "sprawdź, czy system pozwala otwierać gniazda UDP");
      return;
    }
    if (!*u) {
      // An error from the IPv6 probe, for instance on a system without IPv6, counts as no listener
      // there, so the plain message is given.
      if (sv.local_host() == "127.0.0.1" && udp_listens("::1", port, kUdpProbeWait).value_or(false))
        only_v6("udp");
      else
        r.failed(step, format("udp %s: nic tam nie słucha (port nieosiągalny)", where),
                 "uruchom usługę na tym porcie albo popraw port w panelu");
      return;
    }
  }
  if (tcp && udp)
    r.ok(step, format("both %s przyjmuje połączenia i nie odrzuca datagramów", where));
  else if (tcp)
    r.ok(step, format("%s %s przyjmuje połączenia", sv.protocol, where));
  else
    r.ok(step, format("udp %s nie odrzuca datagramów", where));
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky:
// 0100640 becomes 0640. That is at most four digits and the terminator, which fits the buffer.
std::string mode_text(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

}  // namespace

// Runs the steps in the order of their dependence: settings, key, panel, API key, edge, services.
// Only a settings file that cannot be located or loaded ends the run early, with status 1 and no
// closing line, as nothing else can be checked without it. Later failures are counted and the run
// goes on, so one call shows as many problems as possible.
int doctor_report(std::ostream& out, std::chrono::milliseconds handshake_limit) {
  Report r(out);
  const std::string login_hint = "zaloguj komputer: harbrix-agent login";

  // 1. The settings file: found, readable, private.
  auto path = find_settings();
  if (!path) {
    r.failed("Plik ustawień", path.error().message(), "ustaw $HOME albo HARBRIX_AGENT_CONFIG");
    return 1;
  }
  auto s = load_settings(*path);
  if (!s) {
    std::string why = s.error().is(err_not_connected())
                          ? format("nie ma pliku %s (ten komputer nie jest jeszcze połączony)", escape_controls(*path))
                          : s.error().message();
    r.failed("Plik ustawień", why, login_hint);
    return 1;
  }
  struct stat st;
  // Any permission bit for group or others fails the step, as the file holds the private key and
  // the API key: 0640 leaves 040 under the mask, 0600 leaves nothing. The settings are already
  // loaded, so the remaining steps still run.
  if (stat(path->c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    r.failed("Plik ustawień", format("%s jest dostępny dla innych (tryb %s)", *path, mode_text(st.st_mode)),
             format("chmod 600 %s", *path));
  else
    r.ok("Plik ustawień", format("%s (tryb %s)", *path, mode_text(st.st_mode)));

  // 2. The key.
  auto key = wg::parse_key(s->private_key);
  if (!key) r.failed("Klucz WireGuard", format("zapisany klucz jest nieprawidłowy: %v", key.error()), login_hint);
  else
    r.ok("Klucz WireGuard", "klucz publiczny " + key->public_key().string());

  // 3-5. The panel's address, TCP and TLS.
  auto addr = parse_panel(s->panel);
  // Set once the TCP connection succeeded, even when TLS failed after it; the API key step then
  // still runs and reports its own error.
  bool reachable = false;
  if (!addr) {
    r.failed("Adres panelu", format("%s: %v", quote(control::url_for_display(s->panel)), addr.error()),
             login_hint + " -panel ADRES");
  } else {
    addrinfo hints{}, *res = nullptr;
    // Limits the lookup to stream sockets. Only its success matters here, so the list is freed at
    // once and the dial is given the host name again.
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(addr->host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      r.failed("Adres panelu", format("%s nie daje się rozwiązać: %s", addr->host, gai_strerror(rc)),
               "sprawdź DNS i adres panelu w ustawieniach");
    } else {
      freeaddrinfo(res);
      r.ok("Adres panelu", format("%s rozwiązuje się", addr->host));
      auto [ctx, cancel] = with_timeout(Context::background(), 10s);
      auto c = osnet::dial_tcp(ctx, addr->host, addr->port);
      cancel();
      if (!c) {
        r.failed("Połączenie TCP z panelem", format("%s:%d: %v", addr->host, addr->port, c.error()),
                 "sprawdź sieć, zaporę i proxy");
      } else {
        (void)(*c)->close();
        r.ok("Połączenie TCP z panelem", format("%s:%d", addr->host, addr->port));
        if (addr->scheme == "https") {
          if (Error e = tls_handshake(s->panel))
            r.failed("TLS z panelem", e.message(), "sprawdź datę systemu i certyfikaty (pakiet ca-certificates)");
          else
            r.ok("TLS z panelem", "certyfikat przyjęty");
        }
        reachable = true;
      }
    }
  }

  // 6. The key accepted: this computer's configuration.
  std::optional<control::AgentConfig> config;
  // The request identifies this computer by its public key, so it needs a valid key as well as a
  // reachable panel. A config is therefore set only when the key parsed, which the edge step
  // relies on when it dereferences both.
  if (!key || !reachable) {
    r.skipped("Klucz API", "nie sprawdzony (poprzednie kroki się nie udały)");
  } else {
    auto [ctx, cancel] = with_timeout(Context::background(), 15s);
    auto c = control::make_client(s->panel, s->api_key).agent_config(ctx, key->public_key().string());
    cancel();
    // Null when the request succeeded or failed without a PanelError; such a failure falls through
    // to the last branch. The pointer refers to the error inside c and must not be used beyond its
    // life.
    const control::PanelError* pe = c ? nullptr : c.error().as<control::PanelError>();
    if (c) {
      config = *c;
      r.ok("Klucz API", format("panel zna ten komputer: %d tunel(i), edge %s", c->services.size(),
                               escape_controls(c->edge.endpoint)));
    } else if (pe && (pe->status == 401 || pe->status == 403)) {
      r.failed("Klucz API", format("panel nie przyjmuje klucza: %v", c.error()),
               "utwórz nowy klucz w panelu i zaloguj się ponownie: harbrix-agent login");
    } else if (pe && pe->status == 404) {
      r.failed("Klucz API", "ten komputer został usunięty w panelu", login_hint);
    } else {
      r.failed("Klucz API", format("panel nie odpowiada poprawnie: %v", c.error()), "spróbuj później");
    }
  }

  // 7. The edge: the running agent's last handshake, or one of our own when none runs (two
  // senders with one key would move the edge's idea of where this computer is).
  std::optional<std::string> view;
  if (auto sock = live_socket_path(*path)) {
    if (auto v = agent::fetch_live_view(*sock)) view = *v;
  }
  // An agent that holds the run lock but does not answer still uses the key.
  const long holder = view ? 0 : running_pid(*path);
  if (holder > 0) {
    r.failed("Edge", format("działający agent (PID %d) nie podaje swojego stanu", holder),
             "zobacz dziennik agenta (harbrix-agent status)");
  } else if (view) {
    int64_t pid = 0, last = 0, age = -1;
    bool connected = false;
    Error unreadable = json::decode(*view, json::Fields()
                                               .integer("pid", &pid)
                                               .boolean("connected", &connected)
                                               .integer("lastHandshake", &last)
                                               .integer("lastHandshakeAgeSeconds", &age));
    if (unreadable)
      r.failed("Edge", format("działający agent podał nieczytelny stan: %v", unreadable),
               "uruchom agenta ponownie");
    else if (connected && last != 0 && age <= 180)
      r.ok("Edge", format("działający agent (PID %d): ostatni handshake %d s temu", pid, age));
    else if (connected)
      r.failed("Edge", format("działający agent (PID %d) nie ma świeżego handshake'u z edge", pid),
               "sprawdź, czy ruch UDP do edge nie jest blokowany (zapora, sieć)");
    else
      r.failed("Edge", format("działający agent (PID %d) jeszcze się nie połączył", pid),
               "zobacz dziennik agenta (harbrix-agent status)");
  } else if (!config) {
    r.skipped("Edge", "nie sprawdzony (brak konfiguracji z panelu)");
  } else if (Error e = own_handshake(*key, *config, handshake_limit)) {
    r.failed("Edge", format("%s: %v", escape_controls(config->edge.endpoint), e),
             "sprawdź, czy ruch UDP do edge nie jest blokowany (zapora, sieć)");
  } else {
    r.ok("Edge", format("%s odpowiada (handshake)", escape_controls(config->edge.endpoint)));
  }

  // 8. Each service's local port.
  if (config) {
    auto [services, conv] = agent::services_from(*config);
    for (const auto& sv : services) check_service(r, sv);
  }

  // Skipped steps are in this count too, so the success line appears only when each step that
  // reported a result passed.
  out << (r.failures() == 0 ? "Wszystko działa.\n" : format("Problemy: %d.\n", r.failures()));
  out.flush();
  return r.failures() == 0 ? 0 : 1;
}

int doctor() { return doctor_report(std::cout, 10s); }

}  // namespace harbrix::cli
