// Subcommands whose implementation has not landed in this build yet.
#include "cli/commands.h"

#include <cstdio>

namespace harbrix::cli {

Error login(const std::vector<std::string>&) { return Error("login is not available in this build yet"); }
Error run_console() { return Error("run is not available in this build yet"); }
int status() {
  std::fputs("harbrix-agent: status is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace harbrix::cli
