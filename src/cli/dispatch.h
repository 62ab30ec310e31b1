// The command line: the subcommand table, the banner and the exit statuses.
#pragma once

#include <spawn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace harbrix::cli {

extern const char* const kVersion;

// "usługa systemowa jest dostępna tylko w Windowsie; ...".
const Error& err_no_service();

// Runs the subcommand named by args[0] (args exclude the program's name) and gives the exit
// status: 0 on success, 1 for a failure (reported on stderr), 2 for an unknown subcommand.
int dispatch(const std::vector<std::string>& args);

// The program: hardens the process, ignores SIGPIPE, keeps the arguments and dispatches them.
int program_main(int argc, char** argv);

// Spawn attributes that give a started program the default effect of SIGPIPE back (the
// process ignores it; an ignored signal would stay ignored across exec).
class ChildSignals {
 public:
  ChildSignals();
  ~ChildSignals();
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  // Null when the attributes could not be made: the child then inherits what this process has.
  const posix_spawnattr_t* get() const { return ok_ ? &attr_ : nullptr; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Remembers the process's own argument vector, so that secrets given on the command line can be
// overwritten in it (it is what /proc/PID/cmdline shows to every user).
void keep_arguments(int argc, char** argv);
// Overwrites `secret` wherever it stands in the kept arguments, alone or after "=".
void hide_argument(const std::string& secret);

// Writes "harbrix-agent: <text>\n" to stderr and gives exit status 1.
int fail(const std::string& text);

// The no-argument banner and Polish usage line.
void wizard();

// Prints this computer's public key; a failure goes through fail().
int pubkey();

}  // namespace harbrix::cli
