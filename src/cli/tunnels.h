// tunnels: what the running agent serves now, read from its live view.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"

namespace harbrix::cli {

// Where the agent serving a settings file answers: beside its run lock in the runtime folder
// (see run_lock.h), the same whatever the environment. Fails when that folder exists but is not
// to be trusted (another user's, open to others, a symbolic link).
Result<std::string> live_socket_path(const std::string& settings_path);

// The Polish table of a live view's JSON; fails when the text is not such a view.
Result<std::string> tunnels_text(const std::string& view_json);

// The same view written anew as one line of compact JSON (strings escaped, control characters
// included); fails like tunnels_text.
Result<std::string> tunnels_json(const std::string& view_json);

// `tunnels [--json]`: gives the exit status.
int tunnels(const std::vector<std::string>& args);

}  // namespace harbrix::cli
