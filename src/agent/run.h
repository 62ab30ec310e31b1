// The run loop: registers this computer with the panel, connects to the edge the panel names,
// serves the panel's services and follows the panel's changes until it is told to stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "base/context.h"
#include "control/control.h"

namespace harbrix::agent {

// What the run loop needs of the panel.
class Panel {
 public:
  virtual ~Panel() = default;
  virtual Result<control::AgentConfig> agent_config(const Context& ctx, const std::string& public_key) = 0;
  virtual Result<control::AgentConfig> agent_register(const Context& ctx, const std::string& public_key,
                                                      const std::string& name) = 0;
};

// The panel client as a Panel.
class ClientPanel : public Panel {
 public:
  explicit ClientPanel(control::Client c) : client_(std::move(c)) {}
  Result<control::AgentConfig> agent_config(const Context& ctx, const std::string& public_key) override {
    return client_.agent_config(ctx, public_key);
  }
  Result<control::AgentConfig> agent_register(const Context& ctx, const std::string& public_key,
                                              const std::string& name) override {
    return client_.agent_register(ctx, public_key, name);
  }

 private:
  control::Client client_;
};

struct RunConfig {
  wg::Key private_key;
  std::string name;
  std::chrono::nanoseconds poll{0};   // 0: 15 s
  std::chrono::nanoseconds retry{0};  // 0: 5 s
  LogFn logf;
  wg::BindFactory bind;
  std::function<void(const control::AgentConfig&)> on_connect;  // called once, first connection
  wg::NodeFactory node_factory;  // absent: our own stack and device
  NowFn now;                     // the clock of the failed-dial lines; absent: steady
  // Told of every agent that becomes current, and of nullptr before the last one is closed;
  // called on the run loop's thread. When it returns, the agent it was told before is no
  // longer used by whoever it handed it to (the live view).
  std::function<void(Agent*)> on_agent;
  // Told of every configuration poll: whether the panel answered.
  std::function<void(bool answered)> on_poll;
};

inline constexpr std::chrono::seconds kDefaultPoll{15};
inline constexpr std::chrono::seconds kDefaultRetry{5};

// Runs until the context ends (no error once connected), the panel refuses the key, or the
// panel reports this computer removed. Everything it started is closed when it returns.
Error run(const Context& ctx, Panel& panel, RunConfig cfg);

// "web tcp 80 -> 127.0.0.1:8080, dns udp 53 -> 127.0.0.1:5353", or "nothing"; ids escaped.
std::string served_text(const std::vector<Service>& services);

}  // namespace harbrix::agent
