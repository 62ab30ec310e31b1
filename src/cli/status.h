// status: the Polish report of settings, public key, the panel's answer and the service log.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>
#include <chrono>
#include <optional>

namespace harbrix::cli {

// Where the system service's log is read from.
inline constexpr const char* kServiceLog = "/etc/harbrix/agent.log";

// The command whose output stands in for the service log when there is no log file: the last
// lines the service wrote to the journal, as it wrote them.
std::vector<std::string> journal_command();

// The report written to `out`, with the service log read from `log_path`, or, when that cannot
// be read, from what `journal` (a command and its arguments; empty: none) prints when it ends
// with status 0. Failures to find or read the settings go to standard error through fail();
// gives the exit status.
int status_report(std::ostream& out, const std::string& log_path, const std::vector<std::string>& journal = {});

// What a command printed on standard output when it ended with status 0 within `limit`;
// nullopt otherwise (not found, failed, too slow: it is then killed).
std::optional<std::string> command_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The last lines of a log text as the report shows them (empty when there is nothing).
std::string log_tail(const std::string& text);

// log_tail of the file at `path`, read from its end: only as much as the last lines need (at
// most 1 MiB; longer lines are shown from the first whole one in that). nullopt when the
// file cannot be read.
std::optional<std::string> read_log_tail(const std::string& path);

}  // namespace harbrix::cli
