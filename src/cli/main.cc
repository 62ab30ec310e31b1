#include <sys/prctl.h>

#include <string>
#include <vector>

#include "cli/dispatch.h"

int main(int argc, char** argv) {
  // The process holds the API key and the private key: no core dump of it, and no other
  // process of the same user may attach to it.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  harbrix::cli::keep_arguments(argc, argv);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return harbrix::cli::dispatch(args);
}
