// A small command-line flag parser in the habits of the usual one: one or two dashes, a text
// flag's value after "=" or as the next argument, switches on alone or "=true"/"=false",
// parsing stops at the first non-flag or after "--". Errors are returned, not fatal.
#pragma once

#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace harbrix::cli {

// "flag: help requested", returned for -h and -help.
const Error& err_help();

class FlagSet {
 public:
  // Messages and the summary go to `out`.
  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}

  void text(std::string name, std::string* value, std::string def, std::string help);
  void boolean(std::string name, bool* value, bool def, std::string help);
  // A text flag that may be given more than once: each value is appended, in the order given.
  // `values` is emptied here.
  void texts(std::string name, std::vector<std::string>* values, std::string help);

  // On an error writes the message and the summary, and returns the error.
  Error parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // Whether the flag was given on the command line.
  bool was_set(const std::string& name) const { return set_.contains(name); }

  // "Usage of <name>:" and every flag in name order.
  void print_usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string def;  // shown when a text flag's default is not empty
    bool is_bool = false;
    std::string* text = nullptr;
    bool* sw = nullptr;
    std::vector<std::string>* texts = nullptr;
  };
  Error failf(std::string message);

  std::string name_;
  std::ostream* out_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::set<std::string> set_;
};

}  // namespace harbrix::cli
