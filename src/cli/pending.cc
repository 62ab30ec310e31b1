// Subcommands whose implementation has not landed in this build yet.
#include "cli/commands.h"

namespace harbrix::cli {

Error run_console() { return Error("run is not available in this build yet"); }

}  // namespace harbrix::cli
