/*
 * Turns an argument list into values written straight into the caller's variables. Registration
 * comes first: it stores the default through the given pointer and keeps that pointer, so the
 * variables must outlive parsing. The parser then walks the arguments left to right, overwriting
 * defaults and noting which names were given. A bad argument stops it with a message and the
 * summary, and values stored before that point stay changed.
 */
#include "cli/flags.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include "base/text.h"

namespace harbrix::cli {

namespace {

// Only these exact spellings count: "yes" or "tRUE" gives nullopt, which parse reports as an
// error.
std::optional<bool> parse_bool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

const Error& err_help() {
  static const Error e("flag: help requested");
  return e;
}

void FlagSet::text(std::string name, std::string* value, std::string def, std::string help) {
  *value = def;
  flags_.push_back({std::move(name), std::move(help), std::move(def), false, value, nullptr, nullptr});
}

void FlagSet::boolean(std::string name, bool* value, bool def, std::string help) {
  *value = def;
  // A false default is kept as empty text, so the summary prints "(default true)" but nothing for
  // false.
  flags_.push_back({std::move(name), std::move(help), def ? "true" : "", true, nullptr, value, nullptr});
}

void FlagSet::texts(std::string name, std::vector<std::string>* values, std::string help) {
  values->clear();
  flags_.push_back({std::move(name), std::move(help), "", false, nullptr, nullptr, values});
}

void FlagSet::print_usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string s = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->is_bool) line += " string";
    // A one-letter switch keeps its help on the same line.
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    std::string help = f->help;
    // The replacement is six characters long; stepping over it keeps its own newline from being
    // found again, which would loop forever.
    for (size_t i = 0; (i = help.find('\n', i)) != std::string::npos; i += 6) help.replace(i, 1, "\n    \t");
    line += help;
    if (!f->def.empty()) line += f->is_bool ? " (default " + f->def + ")" : " (default " + quote(f->def) + ")";
    s += line + "\n";
  }
  *out_ << s;
  out_->flush();
}

Error FlagSet::failf(std::string message) {
  Error e(std::move(message));
  *out_ << e.message() << "\n";
  print_usage();
  return e;
}

Error FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" is not a flag: it ends parsing and stays in the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    std::string value;
    bool has_value = false;
    // Only the first "=" splits, so "-name=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags_.end()) {
      // Reached only when no registered flag has this name, so a program can define its own "h".
      if (name == "help" || name == "h") {
        print_usage();
        return err_help();
      }
      return failf("flag provided but not defined: -" + name);
    }
    // A switch never takes the next argument: in "-no-browser false" the word "false" ends the
    // flags.
    if (it->is_bool) {
      if (has_value) {
        auto b = parse_bool(value);
        if (!b) return failf(format("invalid boolean value %q for -%s: parse error", value, name));
        *it->sw = *b;
      } else {
        *it->sw = true;
      }
    } else {
      // The next argument is taken even if it starts with a dash: "-name -x" stores "-x".
      if (!has_value && i + 1 < args.size()) {
        value = args[++i];
        has_value = true;
      }
      if (!has_value) return failf("flag needs an argument: -" + name);
      if (it->texts) it->texts->push_back(value);
      else *it->text = value;
    }
    set_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return {};
}

}  // namespace harbrix::cli
