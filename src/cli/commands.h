// The subcommands that do the real work; each lives in a file of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace harbrix::cli {

// login with the arguments after the word "login".
Error login(const std::vector<std::string>& args);
// run: serves the tunnels in the foreground until SIGINT or SIGTERM.
Error run_console();
// The poll and retry interval of run, for programs built for tests (0: the run loop's own).
void set_poll_for_tests(std::chrono::nanoseconds d);
// status: the report; gives the exit status.
int status();
// doctor: the checks, step by step; 0 only when all passed.
int doctor();

}  // namespace harbrix::cli
