// doctor: the checks of what the agent needs, in Polish, step by step.
#pragma once

#include <chrono>
#include <iosfwd>

namespace harbrix::cli {

// Writes the steps to `out`, waiting up to `handshake_limit` for a handshake of its own with
// the edge when no agent runs. Gives 0 when every step passed, else 1.
int doctor_report(std::ostream& out, std::chrono::milliseconds handshake_limit);

}  // namespace harbrix::cli
