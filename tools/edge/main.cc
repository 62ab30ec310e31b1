// harbrix-edge: the panel and the edge for one agent, on loopback, in one process.
//
//   harbrix-edge [--key API_KEY] [--panel HOST:PORT] [--wg-port N]
//                [--edge-address 10.99.0.1] [--agent-address 10.99.0.2]
//                [--service ID:PROTO:PUBLIC:LOCAL | --service ID:PROTO:PUBLIC:TUNNEL:LOCAL]...
//                [--services FILE.json]
//
// It prints the panel's address, the API key, its WireGuard endpoint and one line per forwarded
// port, then serves until SIGINT or SIGTERM. The service file is read again whenever it changes.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "cli/flags.h"
#include "edge.h"

namespace {

using namespace harbrix;

constexpr const char* kUsage =
    "usage: harbrix-edge [--key API_KEY] [--panel HOST:PORT] [--wg-port N]\n"
    "                    [--edge-address IP] [--agent-address IP]\n"
    "                    [--service ID:PROTO:PUBLIC:LOCAL | ID:PROTO:PUBLIC:TUNNEL:LOCAL]...\n"
    "                    [--services FILE.json]\n"
    "  PROTO is tcp, udp or both; PUBLIC 0 picks a free port; TUNNEL defaults to LOCAL.\n"
    "  FILE.json: {\"services\": [{\"id\": \"web\", \"protocol\": \"tcp\", \"publicPort\": 8080,\n"
    "              \"tunnelPort\": 80, \"localPort\": 8000}]}  (read again when it changes)\n";

// Each line goes out in one fputs call with its newline already attached, because the panel's
// threads also print through here (see on_agent in main) and two calls could interleave. The flush
// matters when stdout is a pipe or a file: it would otherwise be buffered, and a script waiting
// for "ready" would not see it.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Writes "harbrix-edge: <text>" and then `after` to stderr; returns `status`, the exit status.
int complain(const std::string& text, int status, const char* after = "") {
  // `after` is printed as it stands, so it has to bring its own final newline, as kUsage does.
  std::fprintf(stderr, "harbrix-edge: %s\n%s", text.c_str(), after);
  return status;
}

// For service web with ports 8080, 80 and 8000 the line shows the public address with 8080, then
// the agent's tunnel address with 80, then local port 8000. The public address is the one really
// opened, so a requested port 0 shows up as the port that was picked.
std::string forward_line(const edge::Edge::Forward& f, const IpAddr& agent) {
  return format("forward %s %s -> %s:%d (service %s, local port %d)", f.transport, f.public_addr.string(),
                agent.string(), f.service.tunnel_port, f.service.id, f.service.local_port);
}

// The file's identity and modification time: a change of either means read it again.
struct Stamp {
  // False for a file that cannot be examined, so a file that disappears or comes back also counts
  // as a change.
  bool exists = false;
  dev_t dev = 0;
  // Catches a save that writes a new file and renames it over the old one.
  ino_t ino = 0;
  // Nanoseconds, so two saves within the same second can still be told apart.
  int64_t mtime_ns = 0;
  off_t size = 0;
  bool operator==(const Stamp&) const = default;
};

// Any failure of stat gives the default stamp, not only a missing file. Symbolic links are
// followed, so the stamp is that of the target.
Stamp stamp_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
}

// Checks only that the file can be read and parsed. The result must still be merged with the
// services from the flags and passed to edge::validate, since a clash between the two sources
// shows only in the merged list.
Result<std::vector<edge::Service>> read_services(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(errorf("cannot read %s", path));
  std::stringstream ss;
  ss << in.rdbuf();
  auto s = edge::parse_services_json(ss.str());
  if (!s) return fail(errorf("%s: %w", path, s.error()));
  return s;
}

// Applies the services and prints what changed in the forwarded ports.
void apply_services(edge::Edge& e, const std::vector<edge::Service>& services) {
  // set_services returns only an error, so the changes are found by comparing the forwards before
  // and after the call.
  auto before = e.forwards();
  Error err = e.set_services(services);
  auto after = e.forwards();
  // The whole service is compared, so a new local port alone prints a stop line and a new forward
  // line although the public address may be the same.
  auto same = [](const edge::Edge::Forward& a, const edge::Edge::Forward& b) {
    return a.service == b.service && a.transport == b.transport && a.public_addr == b.public_addr;
  };
  for (const auto& b : before) {
    bool kept = false;
    for (const auto& a : after) kept = kept || same(a, b);
    if (!kept) say("stop " + forward_line(b, e.options().agent_address));
  }
  for (const auto& a : after) {
    bool old = false;
    for (const auto& b : before) old = old || same(a, b);
    if (!old) say(forward_line(a, e.options().agent_address));
  }
  // An error here is not fatal: the process keeps serving, and the count below is of the services
  // asked for, including those whose public port could not be opened.
  if (err) say(format("some services are not forwarded: %v", err));
  say(format("services announced to the agent: %d", services.size()));
}

}  // namespace

// Settles all settings first, then blocks the signals, starts the edge and polls the service file
// until a signal comes. Exit status is 2 for bad flags, service specs or --wg-port, 1 for other
// bad settings or a failed start, and 0 after the help text or a normal stop.
int main(int argc, char** argv) {
  edge::Options opts;
  std::string panel, wg_port, edge_ip, agent_ip, file;
  std::vector<std::string> specs;
  // The flag set's own messages and summary are not shown: kUsage says more.
  std::ostringstream unshown;
  cli::FlagSet fs("harbrix-edge", unshown);
  fs.text("key", &opts.api_key, "", "the API key the agent logs in with (default: a fresh random key)");
  fs.text("panel", &panel, "127.0.0.1:0", "HOST:PORT of the panel");
  fs.text("wg-port", &wg_port, "0", "the edge's WireGuard UDP port; 0: a free port");
  fs.text("edge-address", &edge_ip, "10.99.0.1", "the edge's tunnel address");
  fs.text("agent-address", &agent_ip, "10.99.0.2", "the agent's tunnel address");
  fs.texts("service", &specs, "ID:PROTO:PUBLIC:LOCAL or ID:PROTO:PUBLIC:TUNNEL:LOCAL, once per service");
  fs.text("services", &file, "", "a JSON file of services, read again when it changes");
  // A request for help also comes back as an error. It is told apart by err_help, so that the
  // usage goes to stdout with status 0 and not to stderr with status 2.
  if (Error e = fs.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    if (!e.is(cli::err_help())) return complain(e.message(), 2, kUsage);
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!fs.rest().empty()) return complain("unexpected argument " + quote(fs.rest().front()), 2, kUsage);
  // Kept apart from the file's services for the whole run: each reload starts again from this list
  // and replaces only the file's share.
  std::vector<edge::Service> flag_services;
  for (const std::string& spec : specs) {
    auto s = edge::parse_service_spec(spec);
    if (!s) return complain(s.error().message(), 2);
    flag_services.push_back(*s);
  }
  auto wg = edge::parse_port(wg_port, true, "WireGuard");
  if (!wg) return complain("--wg-port: " + wg.error().message(), 2);
  opts.wg_port = *wg;

  auto fail_with = [](const std::string& text) { return complain(text, 1); };
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives the host "[::1]" and the port "8080".
  auto colon = panel.rfind(':');
  if (colon == std::string::npos) return fail_with("--panel wants HOST:PORT");
  opts.panel_host = panel.substr(0, colon);
  // Takes the brackets off an IPv6 host: "[::1]" has 5 characters, so the 3 from index 1 remain,
  // "::1".
  if (opts.panel_host.size() > 1 && opts.panel_host.front() == '[') opts.panel_host = opts.panel_host.substr(1, opts.panel_host.size() - 2);
  auto panel_port = edge::parse_port(panel.substr(colon + 1), true, "panel");
  if (!panel_port) return fail_with("--panel: " + panel_port.error().message());
  opts.panel_port = *panel_port;
  auto eip = parse_ip(edge_ip);
  if (!eip) return fail_with("--edge-address: " + eip.error().message());
  auto aip = parse_ip(agent_ip);
  if (!aip) return fail_with("--agent-address: " + aip.error().message());
  opts.edge_address = *eip;
  opts.agent_address = *aip;
  // Without --key the API key differs on every run. It takes 32 hex digits, which is 16 bytes, of
  // a newly generated key.
  if (opts.api_key.empty()) {
    auto k = wg::generate_key();
    if (!k) return fail_with(k.error().message());
    opts.api_key = "hx-edge-" + k->hex().substr(0, 32);
  }
  opts.logf = process_logger();
  // Runs on a panel thread, so it captures nothing and touches none of main's variables.
  opts.on_agent = [](const std::string& key, const std::string& name) {
    say(format("agent registered: %q, public key %s", name, key));
  };

  std::vector<edge::Service> services = flag_services;
  Stamp stamp;
  if (!file.empty()) {
    // The stamp is taken before the file is read. If the file changes in between, the stored stamp
    // is the older one and the loop below reads the file again; the other way round that change
    // would be missed.
    stamp = stamp_of(file);
    auto s = read_services(file);
    if (!s) return fail_with(s.error().message());
    services.insert(services.end(), s->begin(), s->end());
  }
  if (Error e = edge::validate(services)) return fail_with(e.message());

  // Blocked before any thread starts, so only the wait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto started = edge::Edge::start(opts);
  if (!started) return fail_with(started.error().message());
  edge::Edge& e = **started;
  say("panel: " + e.panel_url());
  say("api key: " + opts.api_key);
  say(format("edge endpoint: %s (public key %s, tunnel address %s)", e.endpoint(), e.public_key().string(),
             opts.edge_address.string()));
  say("agent tunnel address: " + opts.agent_address.string());
  apply_services(e, services);
  say(format("log in with: harbrix-agent login -panel %s -key %s", e.panel_url(), opts.api_key));
  // Comes after apply_services, so whoever waits for this line finds the panel started and the
  // forwards already attempted.
  say("ready");

  for (;;) {
    timespec second{1, 0};
    // Serves as both the signal wait and the one-second timer. On a timeout it returns -1, which
    // matches neither signal, and control goes on to the file check.
    int sig = sigtimedwait(&set, nullptr, &second);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (file.empty()) continue;
    Stamp now = stamp_of(file);
    if (now == stamp) continue;
    // Stored before the file is parsed, so a bad file is reported once and not every second. A
    // file caught half-written is tried again when the rest of the write changes its time or size.
    stamp = now;
    auto s = read_services(file);
    if (!s) {
      say(format("the service file was not taken (the old services stay): %v", s.error()));
      continue;
    }
    // With a from the flags and b from the old file, a new file holding only c gives a and c, and
    // set_services then stops b.
    std::vector<edge::Service> next = flag_services;
    next.insert(next.end(), s->begin(), s->end());
    if (Error err = edge::validate(next)) {
      say(format("the service file was not taken (the old services stay): %v", err));
      continue;
    }
    say("the service file changed");
    apply_services(e, next);
  }
  // Called here and not left to the destructor, so that "stopped" is printed only once stop has
  // returned.
  e.stop();
  say("stopped");
  return 0;
}
