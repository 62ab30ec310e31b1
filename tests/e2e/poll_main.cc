// The agent's program for tests that cannot wait 15 s for every poll: HARBRIX_TEST_POLL_MS
// sets run's poll and retry interval. Only tests build it; the agent itself has no such setting.
#include <chrono>
#include <cstdlib>

#include "cli/commands.h"
#include "cli/dispatch.h"

int main(int argc, char** argv) {
  if (const char* ms = std::getenv("HARBRIX_TEST_POLL_MS"); ms && std::atoi(ms) > 0)
    harbrix::cli::set_poll_for_tests(std::chrono::milliseconds(std::atoi(ms)));
  return harbrix::cli::program_main(argc, argv);
}
