// The settings file: the only state the agent keeps on disk (panel address, API key, this
// computer's WireGuard private key and its name).
#pragma once

#include <string>

#include "base/error.h"

namespace harbrix::cli {

struct Settings {
  std::string panel;
  std::string api_key;
  std::string private_key;
  std::string name;

  // The API key and the private key are wiped when a copy goes.
  ~Settings();

  // The first of panel, API key and private key that is empty, as an error.
  Error complete() const;
  bool operator==(const Settings&) const = default;
};

// "this computer is not connected yet: run harbrix-agent login first".
const Error& err_not_connected();

// The user's configuration directory joined with "Harbrix".
Result<std::string> user_dir();
// HARBRIX_AGENT_CONFIG when set; else the system file (system) or the user's file.
Result<std::string> settings_path(bool system);
// The file the reading commands use: the override, else the user's file if it exists, else
// the system file if it exists, else the user's file.
Result<std::string> find_settings();

// A missing file is err_not_connected(), which does not name the file.
Result<Settings> load_settings(const std::string& path);
// For a command that says which file is missing: when `e` is err_not_connected() and `path` is
// the file HARBRIX_AGENT_CONFIG names, an error that names it and wraps err_not_connected();
// otherwise `e` unchanged.
Error name_missing_override(const Error& e, const std::string& path);
// Whether the file at `path` (links followed) is a regular file that every user may read.
bool readable_by_all(const std::string& path);
// The warning for such a settings file, in the console's words.
std::string readable_by_all_warning(const std::string& path);
// Writes the file atomically (temporary file, flush, rename), keeping an existing file's
// mode and owner; a new file gets 0600 and new directories 0700. A symbolic link at `path` is
// followed only when the link and its target belong to the caller or root; otherwise the save
// fails and changes nothing.
Error save_settings(const std::string& path, const Settings& s);
// The file's exact bytes.
std::string settings_text(const Settings& s);

// The environment variable when set and not empty, else the fallback.
std::string env_or(const char* name, const std::string& fallback);
// Whether the path's status can be read (following links).
bool exists(const std::string& path);

// The system settings directory ("/etc/harbrix"); tests point it elsewhere.
const std::string& system_dir();
void set_system_dir_for_tests(std::string dir);

// An error for a failed system call on a path: "open /x: permission denied".
Error path_error(const char* op, const std::string& path, int errnum);

}  // namespace harbrix::cli
