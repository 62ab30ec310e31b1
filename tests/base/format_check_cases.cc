// Compiled once per case by format_check.cmake with -DFORMAT_CASE=<name>: the `valid` case must
// compile, every other case must fail the build, naming its fault.
#include <chrono>
#include <string>

#include "base/log.h"
#include "base/text.h"

using namespace harbrix;
using namespace std::chrono_literals;

// Has nothing but string(), which is what lets %v accept a type of the caller's own.
struct Named {
  std::string string() const { return "named"; }
};

// The case name is part of the macro's name: CASE(width) asks whether FORMAT_CASE_width is
// defined. A name that matches no branch ends at the #error below.
#define CASE(name) defined(FORMAT_CASE_##name)

void use() {
  LogFn log;
  std::string text = "a";
#if CASE(valid)
  (void)format("%s %q %v %d %v %s %v %s %q %%", text, "b", Named{}, 3, 5s, 5s, true, Error("e"),
               Error("f"));
  (void)errorf("wrapped: %w (%d bytes)", Error("e"), size_t{4});
  logf(log, "plain text");
  // Text known only at run time has to go through unchecked_format; the runtime_text case passes
  // the same string directly and must not compile.
  std::string runtime = "%s";
  (void)format(unchecked_format(runtime), text);
#elif CASE(unknown_verb)
  (void)format("%x", 1);
#elif CASE(width)
  (void)format("%5d", 1);
#elif CASE(lone_percent)
  (void)format("100%");
#elif CASE(missing_argument)
  (void)errorf("%s: %w", text);
#elif CASE(extra_argument)
  // One verb but two values: the 2 has no place to go.
  logf(log, "%s", text, 2);
#elif CASE(d_on_text)
  (void)format("%d", text);
#elif CASE(w_on_text)
  (void)errorf("%w", text);
#elif CASE(s_on_integer)
  (void)format("%s", 7);
#elif CASE(q_on_bool)
  (void)format("%q", false);
#elif CASE(runtime_text)
  std::string runtime = "%s";
  (void)format(runtime, text);
#else
#error unknown FORMAT_CASE
#endif
}
