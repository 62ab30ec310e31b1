// The live view: the running agent answers on a Unix socket with what it serves now, as one
// JSON object, so that `harbrix-agent tunnels` (or a script) can see it. Only the agent's own
// user (and root) are answered: the socket is made 0600 and the peer's credentials are checked.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/error.h"

namespace harbrix::agent {

class LiveView {
 public:
  // Listens at `socket_path`, replacing a file left there by an agent that ended without
  // removing it (the caller holds the run lock of these settings: no live agent uses it).
  static Result<std::unique_ptr<LiveView>> start(const std::string& socket_path, const std::string& settings_path);
  // Stops answering, joins the thread and removes the socket.
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // The agent whose services are shown; nullptr while none is connected. When it returns, the
  // agent given before is no longer touched.
  void set_agent(Agent* agent);

  // The JSON object the socket answers with.
  std::string snapshot();

 private:
  LiveView(int fd, int wake, std::string path, std::string settings)
      : fd_(fd), wake_(wake), path_(std::move(path)), settings_(std::move(settings)) {}
  void serve();

  int fd_, wake_;
  std::string path_, settings_;
  Mutex mu_;  // held while agent_ is read
  Agent* agent_ GUARDED_BY(mu_) = nullptr;
  std::thread thread_;
};

// Asks the agent listening at `socket_path` for its view. Fails with the system's error when
// no agent listens there (ENOENT, ECONNREFUSED), or when the answer is not complete in time.
Result<std::string> fetch_live_view(const std::string& socket_path);

}  // namespace harbrix::agent
