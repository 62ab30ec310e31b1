// The subcommands that do the real work; each lives in a file of its own.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace harbrix::cli {

// login with the arguments after the word "login".
Error login(const std::vector<std::string>& args);
// run: serves the tunnels in the foreground until SIGINT or SIGTERM.
Error run_console();
// status: the report; gives the exit status.
int status();
// doctor: the checks, step by step; 0 only when all passed.
int doctor();

}  // namespace harbrix::cli
