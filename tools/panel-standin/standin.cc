/*
 * Runs an HTTP server inside the process that records requests and answers them with prepared
 * replies. A request is copied into the log, then answered from the first source that has
 * something: the queue for its path, the fixed reply for its path, the fallback, and last a 404.
 * serve_panel installs a fallback that plays the agent interface, with device pairing,
 * registration and configuration. Handlers run on the server's threads, so mu_ guards the log, the
 * replies, the fallback and the stopping flag. Replies should be set before start, which returns
 * with the server thread launched; stop cuts delays short and joins that thread.
 */
#include "standin.h"

#include <httplib.h>

#include <cctype>
#include <set>

#include "base/json.h"

namespace harbrix::standin {

namespace {

// HTTP header names ignore case. The casts are needed because std::tolower is undefined for
// negative char values other than EOF.
bool equal_fold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The code is put into the JSON unescaped, so it must not contain quotes or backslashes.
Reply error_reply(int status, const std::string& code) {
  return json_reply(status, "{\"error\":{\"code\":\"" + code + "\"}}");
}

}  // namespace

// Returns the first match. A missing header and an empty one both give an empty string; has_header
// tells them apart.
std::string Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equal_fold(k, name)) return v;
  return {};
}

bool Request::has_header(const std::string& name) const {
  for (const auto& h : headers)
    if (equal_fold(h.first, name)) return true;
  return false;
}

PanelStandin::PanelStandin() : server_(std::make_unique<httplib::Server>()) {
  // Routes for every method (the body is read before a route's handler runs).
  auto handle = [this](const httplib::Request& hr, httplib::Response& res) {
    Request req;
    req.method = hr.method;
    req.remote_port = hr.remote_port;
    req.path = hr.path;
    for (const auto& [k, v] : hr.headers) {
      // The server library adds these itself; they never came from the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      req.headers.emplace_back(k, v);
    }
    req.body = hr.body;
    {
      // Logged before the reply is worked out, so a test can see a request while its reply is
      // still delayed. The lock ends with this block because answer and wait_delay take mu_
      // themselves.
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    Reply r = answer(req);
    wait_delay(r.delay);
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    if (!r.body.empty()) res.set_content(r.body, r.content_type.c_str());
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
}

PanelStandin::~PanelStandin() { stop(); }

Error PanelStandin::start(const std::string& host, int port) {
  host_ = host;
  // Both ways of binding are brought to one form, the bound port or a value that is not positive,
  // so a single check covers both failures.
  int p = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (p <= 0) return Error("panel stand-in: cannot listen on " + host + ":" + std::to_string(port));
  port_ = p;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already running.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void PanelStandin::stop() {
  {
    // Set under mu_ so that a handler in wait_delay cannot check the flag, miss the notification
    // and then sleep through its whole delay.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Lets stop be called twice, or without a start, as happens when the destructor follows an
  // explicit stop.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string PanelStandin::url() const {
  std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return "http://" + h + ":" + std::to_string(port_);
}

void PanelStandin::set_reply(const std::string& path, Reply r) {
  std::lock_guard lk(mu_);
  replies_[path] = std::move(r);
}

// A queued reply is used once, in order, and goes before the fixed one: after two pushed 500s and
// a set_reply of 200, the path answers 500, 500, 200 and then stays at 200.
void PanelStandin::push_reply(const std::string& path, Reply r) {
  std::lock_guard lk(mu_);
  queued_[path].push_back(std::move(r));
}

void PanelStandin::set_fallback(std::function<Reply(const Request&)> fn) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(fn);
}

std::vector<Request> PanelStandin::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t PanelStandin::request_count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

void PanelStandin::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

Reply PanelStandin::answer(const Request& req) {
  std::function<Reply(const Request&)> fallback;
  {
    std::lock_guard lk(mu_);
    auto q = queued_.find(req.path);
    if (q != queued_.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    auto it = replies_.find(req.path);
    if (it != replies_.end()) return it->second;
    // Copied under the lock but called after it is released, so a slow fallback does not hold up
    // other requests and may itself call methods that lock mu_.
    fallback = fallback_;
  }
  if (fallback) return fallback(req);
  return error_reply(404, "not_found");
}

void PanelStandin::wait_delay(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return;
  // The wait releases mu_ while it sleeps, so other requests go on meanwhile.
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [this] { return stopping_; });
}

void PanelStandin::serve_panel(std::string api_key, std::string config_json) {
  // Held through shared pointers because answer copies the fallback for each request: all copies
  // must see the same set of keys and the same poll count.
  auto registered = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  auto polls = std::make_shared<std::pair<std::mutex, int>>();
  set_fallback([api_key, config_json, registered, polls](const Request& req) -> Reply {
    // Inserts "created" into the configuration as text, without parsing it: {"a":1} becomes
    // {"created":true,"a":1}. For {} the comma is left out, which gives {"created":true}. A
    // configuration with no brace at all is answered with a 500.
    auto with_created = [&](bool created) {
      std::string body = config_json;
      auto brace = body.find('{');
      if (brace == std::string::npos) return json_reply(500, "");
      std::string rest = body.substr(brace + 1);
      size_t i = rest.find_first_not_of(" \t\r\n");
      bool empty = i != std::string::npos && rest[i] == '}';
      body = "{\"created\":" + std::string(created ? "true" : "false") + (empty ? "" : ",") + rest;
      return json_reply(200, body);
    };
    auto authorised = [&] { return req.header("Authorization") == "Bearer " + api_key; };
    if (req.path == "/api/agent/device" && req.method == "POST")
      return json_reply(200,
                        "{\"deviceCode\":\"dev-1\",\"userCode\":\"ABCD-EFGH\","
                        "\"verificationUrl\":\"http://127.0.0.1/pair\",\"expiresIn\":600,\"interval\":1}");
    if (req.path == "/api/agent/device/token" && req.method == "POST") {
      std::lock_guard lk(polls->first);
      // The first poll is told to wait and the second is approved, so a client has to go through
      // its polling loop. The count is never reset, so later pairings are approved at once.
      if (++polls->second < 2) return json_reply(200, "{\"status\":\"pending\"}");
      return json_reply(200, "{\"status\":\"approved\",\"apiKey\":\"" + api_key + "\"}");
    }
    if (req.path == "/api/agent/register" && req.method == "POST") {
      if (!authorised()) return error_reply(401, "unauthorized");
      std::lock_guard lk(registered->first);
      std::string key;
      json::Fields f;
      f.text("publicKey", &key);
      if (json::decode(req.body, f) || key.empty()) return error_reply(400, "bad_request");
      // insert reports true only for a key not seen before, so registering the same key again
      // answers created false.
      bool created = registered->second.insert(key).second;
      return with_created(created);
    }
    if (req.path == "/api/agent/config" && req.method == "GET") {
      if (!authorised()) return error_reply(401, "unauthorized");
      if (req.header("X-Harbrix-Agent").empty()) return error_reply(400, "missing_agent");
      return with_created(false);
    }
    return error_reply(404, "not_found");
  });
}

}  // namespace harbrix::standin

// Debian's cpp-httplib is a prebuilt, uninstrumented library: ThreadSanitizer cannot see all
// of its inner synchronisation and reports races between its own worker threads. Our code
// around it is still checked.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
