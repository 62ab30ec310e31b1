// A stand-in for the panel: a real HTTP server on loopback that answers the agent's requests
// from a script (per path: status, body, delay, extra headers) and records every request it
// receives. Tests use it in-process; the harbrix-panel-standin program serves a fixed API key
// and configuration for manual runs and demos.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace harbrix::standin {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is sent
  Headers headers;                     // extra answer headers, e.g. Location
  std::string content_type = "application/json";
};

struct Request {
  std::string method;
  std::string path;
  Headers headers;  // as received (the server library keeps them sorted by name)
  std::string body;
  int remote_port = 0;  // the client's port: requests on one connection share it

  // The value of header `name` (any letter case), or empty.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class PanelStandin {
 public:
  PanelStandin();
  ~PanelStandin();
  PanelStandin(const PanelStandin&) = delete;
  PanelStandin& operator=(const PanelStandin&) = delete;

  // Listens on host:port (port 0: any free port) and serves on a thread of its own.
  Error start(const std::string& host = "127.0.0.1", int port = 0);
  // Stops serving; answers that are still waiting out their delay are sent at once.
  void stop();

  int port() const { return port_; }
  // "http://host:port"
  std::string url() const;

  // The answer for `path` from now on.
  void set_reply(const std::string& path, Reply r);
  // One-shot answers for `path`, used in order before the answer set by set_reply.
  void push_reply(const std::string& path, Reply r);
  // Answers paths that have no scripted answer (default: 404 with code "not_found").
  void set_fallback(std::function<Reply(const Request&)> fn);

  // Plays a small panel: accepts `api_key` as the bearer credential, registers computers and
  // answers the configuration `config_json` (an AgentConfig object without "created"). Pairing
  // is approved at the second poll and hands out `api_key`.
  void serve_panel(std::string api_key, std::string config_json);

  std::vector<Request> requests() const;
  size_t request_count() const;
  void clear_requests();

 private:
  Reply answer(const Request& req);
  void wait_delay(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::function<Reply(const Request&)> fallback_;
  std::vector<Request> requests_;
};

}  // namespace harbrix::standin
