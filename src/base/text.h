// Text helpers shared by messages and logs: Go-style quoting, compact durations and a small
// printf-like formatter with the verbs %v %s %q %d %w (and %%).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace harbrix {

// Decodes one UTF-8 sequence at s[i] (i < s.size()); returns its length, 0 when the bytes there
// are not valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF included), and
// sets `cp` to the code point.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);

// Double-quoted with backslash escapes; non-printable characters as \x.., \u.... or
// \U........; invalid UTF-8 bytes as \x..; printable Unicode kept as is.
std::string quote(std::string_view s);

// `s` safe to write to a terminal or a log: every control character (C0, DEL and C1) is written
// as an escape (\r, \x1b, \x7f, \u009b), and so is each invalid UTF-8 byte (\x..); everything
// else, backslashes included, stays as it is. Line feeds stay when `keep_newlines` is set
// (for messages that join several lines), tabs always stay.
std::string escape_controls(std::string_view s, bool keep_newlines = false);

// Compact duration text: 0s, 250ms, 5s, 1m30s, 1h0m0s, 1.5s.
std::string duration_text(std::chrono::nanoseconds d);

// One formatted argument.
struct FmtArg {
  enum class Kind { text, integer, error, duration };
  Kind kind = Kind::text;
  std::string text;  // text form (%v, %s)
  long long integer = 0;
  Error error;
};

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.string() } -> std::convertible_to<std::string>;
};

inline FmtArg fmt_arg(std::string_view s) { return {FmtArg::Kind::text, std::string(s), 0, {}}; }
inline FmtArg fmt_arg(const std::string& s) { return {FmtArg::Kind::text, s, 0, {}}; }
inline FmtArg fmt_arg(const char* s) { return {FmtArg::Kind::text, s ? s : "", 0, {}}; }
inline FmtArg fmt_arg(bool b) { return {FmtArg::Kind::text, b ? "true" : "false", 0, {}}; }
inline FmtArg fmt_arg(const Error& e) { return {FmtArg::Kind::error, e ? e.message() : "<nil>", 0, e}; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
FmtArg fmt_arg(T v) {
  return {FmtArg::Kind::integer, std::to_string(v), static_cast<long long>(v), {}};
}
template <class R, class P>
FmtArg fmt_arg(std::chrono::duration<R, P> d) {
  return {FmtArg::Kind::duration,
          duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(d)), 0, {}};
}
template <HasStringMethod T>
FmtArg fmt_arg(const T& v) {
  return {FmtArg::Kind::text, v.string(), 0, {}};
}

// The formatted text and the errors consumed by %w, in order.
struct Formatted {
  std::string text;
  std::vector<Error> wrapped;
};
Formatted format_args(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return format_args(fmt, {fmt_arg(args)...}).text;
}

// Go's fmt.Errorf: the formatted message; an error given to %w stays reachable by is/as.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  Formatted f = format_args(fmt, {fmt_arg(args)...});
  if (f.wrapped.empty()) return Error(std::move(f.text));
  if (f.wrapped.size() == 1) return Error::wrap_as(std::move(f.text), f.wrapped[0]);
  return Error::wrap_as(std::move(f.text), join(std::move(f.wrapped)));
}

}  // namespace harbrix
