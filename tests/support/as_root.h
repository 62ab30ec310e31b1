// For the one test of a program that needs root when the program's other tests do not (giving
// files or a process to another user). Run as root, the test goes on as it is. Run by an
// ordinary user, the program runs this test alone again through `sudo -n -E` when sudo lets the
// user do so without a password, and takes that run's result as the test's own: it fails when
// that run fails or skips. When sudo is not there or asks for a password, the test is skipped
// with one line saying why.
//
//   TEST_F(Suite, Name) {
//     HARBRIX_AS_ROOT("gives files to another user");
//     ...  // runs as root from here on
//   }
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace harbrix::testsupport {

// Set in the environment of the run through sudo, so that it never tries again.
inline constexpr const char* kAsRootVar = "HARBRIX_TEST_AS_ROOT";

// Runs the current test again as root through sudo. Returns why it could not, or empty when it
// ran (a failure of that run is a failure of this test).
inline std::string run_current_test_as_root() {
  if (std::getenv(kAsRootVar)) return "running again through sudo -n -E did not give root";
  if (std::system("command -v sudo >/dev/null 2>&1") != 0) return "sudo is not installed";
  if (std::system("sudo -n -E true >/dev/null 2>&1") != 0)
    return "sudo -n -E true fails (a password is asked, or sudo is not allowed)";
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "/proc/self/exe cannot be read";
  self[n] = '\0';
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(t->test_suite_name()) + "." + t->name();
  // Only this test, and nothing else of the caller's options: the names hold no quote.
  std::string cmd = std::string("env ") + kAsRootVar + "=1 sudo -n -E -- '" + self + "' --gtest_filter='" + name +
                    "' --gtest_color=no 2>&1";
  std::printf("[ as root  ] not root: running %s again through sudo -n -E\n", name.c_str());
  std::fflush(stdout);
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
    int st = pclose(f);
    bool passed = WIFEXITED(st) && WEXITSTATUS(st) == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos &&
                  out.find("[  SKIPPED ]") == std::string::npos;
    EXPECT_TRUE(passed) << "the run as root did not pass (wait status " << st << "):\n" << out;
    if (passed) std::printf("[ as root  ] %s passed as root\n", name.c_str());
    return "";
  }
  return "popen failed";
}

}  // namespace harbrix::testsupport

// See the top of this file. `what` says why the test needs root, for the skip line.
#define HARBRIX_AS_ROOT(what)                                                                  \
  do {                                                                                         \
    if (geteuid() != 0) {                                                                      \
      std::string harbrix_why_ = ::harbrix::testsupport::run_current_test_as_root();           \
      if (!harbrix_why_.empty()) GTEST_SKIP() << what << "; not root, and " << harbrix_why_; \
      return;                                                                                  \
    }                                                                                          \
  } while (0)
