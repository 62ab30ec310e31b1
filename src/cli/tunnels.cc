#include "cli/tunnels.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agent/live_view.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/dispatch.h"
#include "cli/run_lock.h"
#include "cli/settings.h"

namespace harbrix::cli {

namespace {

struct ServiceRow {
  std::string id, protocol, local, error;
  int64_t tunnel_port = 0, connections = 0, sessions = 0, in = 0, out = 0, failed = 0;
  int64_t connections_total = 0, sessions_total = 0, failed_datagrams = 0;  // since the agent started
};
struct View {
  int64_t pid = 0;
  std::string settings, edge;
  bool connected = false;
  // A last_handshake of 0 means there has been none yet, and the table then ignores age.
  int64_t last_handshake = 0, age = -1;
  std::vector<ServiceRow> services;
};

Result<View> parse_view(const std::string& text) {
  View v;
  Error e = json::decode(text, json::Fields()
                                   .integer("pid", &v.pid)
                                   .text("settings", &v.settings)
                                   .boolean("connected", &v.connected)
                                   .text("edge", &v.edge)
                                   .integer("lastHandshake", &v.last_handshake)
                                   .integer("lastHandshakeAgeSeconds", &v.age)
                                   .value("services", [&](const json::Value& list) {
                                     return json::decode_array(list, [&](const json::Value& item) {
                                       ServiceRow r;
                                       Error e = json::Fields()
                                                     .text("id", &r.id)
                                                     .text("protocol", &r.protocol)
                                                     .integer("tunnelPort", &r.tunnel_port)
                                                     .text("local", &r.local)
                                                     .integer("connections", &r.connections)
                                                     .integer("connectionsTotal", &r.connections_total)
                                                     .integer("sessions", &r.sessions)
                                                     .integer("sessionsTotal", &r.sessions_total)
                                                     .integer("failedDatagrams", &r.failed_datagrams)
                                                     .integer("bytesIn", &r.in)
                                                     .integer("bytesOut", &r.out)
                                                     .integer("failedConnections", &r.failed)
                                                     .text("error", &r.error)
                                                     .decode(item);
                                       if (!e) v.services.push_back(std::move(r));
                                       return e;
                                     });
                                   }));
  if (e) return fail(e);
  if (v.pid <= 0) return fail(Error("not a live view: no pid"));
  return v;
}

// Uses the two largest units that fit, cutting off the rest: 59 gives "59 s temu", 125 gives "2
// min 5 s temu" and 3725 gives "1 h 2 min temu".
std::string age_text(int64_t age) {
  if (age < 60) return format("%d s temu", age);
  if (age < 3600) return format("%d min %d s temu", age / 60, age % 60);
  return format("%d h %d min temu", age / 3600, age % 3600 / 60);
}

}  // namespace

Result<std::string> live_socket_path(const std::string& settings_path) {
  if (Error e = check_runtime_dir(runtime_dir(settings_path))) return fail(e);
  return socket_path_for(settings_path);
}

Result<std::string> tunnels_text(const std::string& view_json) {
  auto v = parse_view(view_json);
  if (!v) return fail(v.error());
  std::string out = format("Agent działa (PID %d), ustawienia: %s\n", v->pid, escape_controls(v->settings));
  if (!v->connected) {
    out += "Agent łączy się jeszcze z panelem; żaden tunel nie jest jeszcze obsługiwany.\n";
    return out;
  }
  out += format("Edge %s, ostatni handshake: %s\n", escape_controls(v->edge),
                v->last_handshake == 0 ? std::string("jeszcze żadnego") : age_text(v->age));
  if (v->services.empty()) out += "Brak tuneli.\n";
  for (const auto& s : v->services) {
    std::string line = format("%s  %s  %d -> %s", escape_controls(s.id), escape_controls(s.protocol), s.tunnel_port,
                              escape_controls(s.local));
    if (!s.error.empty()) {
      out += line + format("  nie działa: %s\n", escape_controls(s.error));
      continue;
    }
    // Open now, and since the agent started (the other counts are since then too).
    if (s.protocol != "udp") line += format("  połączenia teraz: %d, od startu: %d", s.connections, s.connections_total);
    if (s.protocol != "tcp") line += format("  sesje teraz: %d, od startu: %d", s.sessions, s.sessions_total);
    line += format("  bajty do usługi: %d, od usługi: %d", s.in, s.out);
    if (s.protocol != "udp") line += format("  nieudane połączenia lokalne: %d", s.failed);
    if (s.protocol != "tcp") line += format("  nieudane datagramy lokalne: %d", s.failed_datagrams);
    out += line + "\n";
  }
  return out;
}

Result<std::string> tunnels_json(const std::string& view_json) {
  auto v = parse_view(view_json);
  if (!v) return fail(v.error());
  auto value = json::parse(view_json);
  if (!value) return fail(value.error());
  std::string out;
  json::write_value(out, *value, /*for_terminal=*/true);
  return out + "\n";
}

int tunnels(const std::vector<std::string>& args) {
  bool as_json = false;
  for (const auto& a : args)
    if (a == "--json") as_json = true;
  auto path = find_settings();
  if (!path) return fail(path.error().message());
  auto s = load_settings(*path);
  if (!s) return fail(name_missing_override(s.error(), *path).message());
  auto sock = live_socket_path(*path);
  if (!sock) return fail(format("no agent is running with the settings %s (%v)", *path, sock.error()));
  auto view = agent::fetch_live_view(*sock);
  if (long pid = view ? 0 : running_pid(*path); pid > 0)
    return fail(format("the agent (PID %d) running with the settings %s does not answer on %s", pid, *path, *sock));
  if (!view)
    return fail(format("no agent is running with the settings %s (start one: harbrix-agent run, or systemctl start "
                       "harbrix-agent)",
                       *path));
  if (as_json) {
    // The socket's bytes never reach the terminal as they came: a live view is read, then
    // written anew, every string escaped.
    auto text = tunnels_json(*view);
    if (!text) return fail(format("the agent's answer cannot be read: %v", text.error()));
    std::cout << *text;
    std::cout.flush();
    return 0;
  }
  auto text = tunnels_text(*view);
  if (!text) return fail(format("the agent's answer cannot be read: %v", text.error()));
  std::cout << *text;
  std::cout.flush();
  return 0;
}

}  // namespace harbrix::cli
