// Pairing in the browser: the panel hands out a user code and a page; the user confirms there
// while the agent polls for the new API key. The dialogue is in Polish.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "control/control.h"

namespace harbrix::cli {

// "odrzucono: komputer nie dostał dostępu"
const Error& err_denied();
// "kod wygasł; uruchom logowanie jeszcze raz"
const Error& err_expired();

using WallClock = std::chrono::system_clock;

// One pairing: made by new_pairer, pair() runs once. The clock, the wait and the browser
// opener can be replaced (tests use a fake clock).
struct Pairer {
  control::Client client;
  std::ostream* out;
  std::function<Error(const std::string& url)> open;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<WallClock::time_point()> now;

  // The new API key (never empty on success).
  Result<std::string> pair(const Context& ctx, const std::string& name, const std::string& lang,
                           bool no_browser);
};

// A pairer for `panel` with a client that sends no credential, writing to standard output,
// opening the browser with open_browser and using the system's clock and sleep.
Pairer new_pairer(const std::string& panel);

// Starts "xdg-open url" (looked up in PATH, no shell, standard streams on /dev/null) and does
// not wait for it. Fails only when the program cannot be started.
Error open_browser(const std::string& url);

// The host name with white space trimmed; empty when it cannot be read.
std::string host_name();

}  // namespace harbrix::cli
