/*
 * Passes the arguments to program_main and exits with its result.
 */
#include "cli/dispatch.h"

int main(int argc, char** argv) { return harbrix::cli::program_main(argc, argv); }
