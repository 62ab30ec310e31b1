// Scripted panel answers for run-loop tests: an AgentConfig written as the panel sends it, and
// the answers of the panel stand-in built from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "control/control.h"
#include "standin.h"
#include "wg/key.h"

namespace harbrix::agent::testing {

inline const std::string kRegister = "/api/agent/register";
inline const std::string kConfig = "/api/agent/config";

struct Conf {
  std::string id = "a1", name = "biuro", address = "10.0.0.2";
  std::string edge_key = wg::generate_key().value().public_key().string();
  std::string edge_address = "10.0.0.1", endpoint = "127.0.0.1:51820";
  std::string services = "[]";

  std::string json() const {
    return R"({"agent":{"id":")" + id + R"(","name":")" + name + R"(","address":")" + address +
           R"("},"edge":{"publicKey":")" + edge_key + R"(","endpoint":")" + endpoint + R"(","address":")" +
           edge_address + R"("},"services":)" + services + "}";
  }
};

inline std::string service_json(const std::string& id, const std::string& protocol, uint16_t tunnel, uint16_t local) {
  return R"({"id":")" + id + R"(","protocol":")" + protocol + R"(","tunnelPort":)" + std::to_string(tunnel) +
         R"(,"localPort":)" + std::to_string(local) + "}";
}
inline std::string tcp_service(const std::string& id, uint16_t tunnel, uint16_t local) {
  return service_json(id, "tcp", tunnel, local);
}

inline standin::Reply ok(const Conf& c) { return standin::Reply{200, c.json(), {}, {}, "application/json"}; }
inline standin::Reply refuse(int status, const std::string& code,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  std::string body = code.empty() ? "" : R"({"error":{"code":")" + code + R"("}})";
  return standin::Reply{status, body, delay, {}, "application/json"};
}
// What the panel client makes of an answer with that status and code.
inline std::string answered(int status, const std::string& code) {
  return control::panel_error(status, code).message();
}

}  // namespace harbrix::agent::testing
