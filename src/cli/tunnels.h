// tunnels: what the running agent serves now, read from its live view.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"

namespace harbrix::cli {

// Where the agent serving a settings file answers: for the system file the service's runtime
// directory ("/run/harbrix-agent/agent.sock"); for any other, a socket named after the
// file's path in $XDG_RUNTIME_DIR. Fails when $XDG_RUNTIME_DIR is not an absolute path.
Result<std::string> live_socket_path(const std::string& settings_path);

// The Polish table of a live view's JSON; fails when the text is not such a view.
Result<std::string> tunnels_text(const std::string& view_json);

// `tunnels [--json]`: gives the exit status.
int tunnels(const std::vector<std::string>& args);

}  // namespace harbrix::cli
