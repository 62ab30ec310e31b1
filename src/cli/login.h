// login: connects this computer to the panel and writes the settings file.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace harbrix::cli {

// The panel used when neither the panel flag nor HARBRIX_PANEL names one.
inline constexpr const char* kDefaultPanel = "https://panel.harbrix.io";

// Registers this computer with the panel (pairing in the browser first when there is no API
// key) and saves the settings once the panel has accepted. Writes the report to `out`.
// Gives the settings path.
Result<std::string> connect(const Context& ctx, const std::string& panel, const std::string& api_key,
                            const std::string& name, bool no_browser, const std::string& lang,
                            std::ostream& out);

}  // namespace harbrix::cli
