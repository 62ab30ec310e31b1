// The panel's HTTP JSON interface: one request frame (do_request) and the four operations the
// agent needs. Each request uses its own libcurl handle; a Client and its copies share one
// connection cache, so the connection (and TLS session) of one request serves the next. The
// cache is locked, so one Client may serve several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace harbrix::control {

// Payload of the error for an answer whose status is not 2xx. Find it in any chain with
// err.as<PanelError>().
struct PanelError {
  int status = 0;
  std::string code;  // from the error body {"error":{"code":"..."}}; empty when there is none
};

// "the panel answered %d (%s)" carrying a PanelError.
Error panel_error(int status, std::string code);

// True when `err` or an error it wraps is a PanelError with status 401 or 403.
bool is_auth(const Error& err);

// Answer of pairing_start.
struct Pairing {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  int64_t expires_in = 0;  // seconds
  int64_t interval = 0;    // seconds
};

// Answer of pairing_poll.
struct PairingResult {
  std::string status;  // "approved", "denied", anything else: not yet
  std::string api_key;
};

struct Agent {
  std::string id;
  std::string name;
  std::string address;  // this computer's address inside the tunnel
};

struct Edge {
  std::string public_key;  // base64
  std::string endpoint;    // literal IP and port
  std::string address;     // the edge's address inside the tunnel
};

struct AgentService {
  std::string id;
  std::string protocol;  // "tcp", "udp" or "both"
  int64_t tunnel_port = 0;
  int64_t local_port = 0;
};

// The most services one answer may list; an answer with more is refused as a whole.
inline constexpr size_t kMaxServices = 1024;

// Answer of agent_register and agent_config.
struct AgentConfig {
  bool created = false;
  Agent agent;
  Edge edge;
  std::vector<AgentService> services;
};

// Request headers in the order they are sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// "x-harbrix-agent" -> "X-Harbrix-Agent".
std::string canonical_header_name(std::string_view name);

// The URL of `path` under `base`: joined by one "/", repeated slashes collapsed, "." and ".."
// resolved. Fails when `base` is not a URL.
Result<std::string> join_url(const std::string& base, std::string_view path);

// `url` as it may be shown or logged: a user name and password in it ("https://me:pw@host/")
// become "***" ("https://***@host/"). Everything else is kept.
std::string url_for_display(std::string_view url);

// Whether `page` may be opened in the browser for the panel at `panel`: an https: address (or
// http: when the panel's own address is http:) whose host is the panel's host.
bool is_panel_page(const std::string& page, const std::string& panel);

class Client {
 public:
  static constexpr std::chrono::milliseconds kRequestLimit{20'000};
  static constexpr size_t kMaxAnswer = 8 << 20;

  // `base` loses every trailing "/". An empty secret sends no Authorization header.
  Client(std::string base, std::string secret);

  const std::string& base() const { return base_; }
  bool has_secret() const { return !secret_.empty(); }
  std::chrono::milliseconds request_limit() const { return limit_; }
  // Limit for one whole request, redirects included (20 seconds unless changed).
  void set_request_limit(std::chrono::milliseconds d) { limit_ = d; }

  // The request frame. `extra` may be null; `body`, when not null, is sent as the JSON body;
  // `out`, when not null, is filled from a 2xx answer.
  Error do_request(const Context& ctx, std::string_view method, std::string_view path,
                   const Headers* extra, const std::string* body, const json::Fields* out) const;

  Result<Pairing> pairing_start(const Context& ctx, const std::string& name,
                                const std::string& lang) const;
  Result<PairingResult> pairing_poll(const Context& ctx, const std::string& device_code) const;
  Result<AgentConfig> agent_register(const Context& ctx, const std::string& public_key,
                                     const std::string& name) const;
  Result<AgentConfig> agent_config(const Context& ctx, const std::string& public_key) const;

 private:
  struct Shared;

  std::string base_;
  std::string secret_;
  std::chrono::milliseconds limit_ = kRequestLimit;
  std::shared_ptr<Shared> shared_;  // the connection cache of this client and its copies
};

// The client for `base` with `secret`; its limit per request is 20 seconds.
Client make_client(std::string base, std::string secret);

// Readers of the answer records, shared with tests and tools.
json::Fields pairing_fields(Pairing* p);
json::Fields pairing_result_fields(PairingResult* r);
json::Fields agent_config_fields(AgentConfig* c);
// The code of an error body {"error":{"code":"..."}}; empty when the body is not one.
std::string error_code(std::string_view body);

}  // namespace harbrix::control
