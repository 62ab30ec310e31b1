// Text helpers shared by messages and logs: Go-style quoting, compact durations and a small
// printf-like formatter with the verbs %v %s %q %d %w (and %%), its format texts checked
// against their arguments when the program is built.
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

// A format text that was not checked when the program was built (one read or assembled at run
// time). Its verbs are still applied at run time as ever; prefer a literal wherever possible.
struct UncheckedFormat {
  std::string_view text;
};
inline UncheckedFormat unchecked_format(std::string_view text) { return {text}; }

namespace fmt_check {

// What an argument is to the verbs.
enum class Class { text, integer, boolean, error, duration };

template <class T>
struct is_duration : std::false_type {};
template <class R, class P>
struct is_duration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
consteval Class classify() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool>) return Class::boolean;
  else if constexpr (std::integral<U>) return Class::integer;  // char too: it prints a number
  else if constexpr (std::same_as<U, Error>) return Class::error;
  else if constexpr (is_duration<U>::value) return Class::duration;
  else return Class::text;  // strings and types with string()
}

// Each reports its fault when reached while checking a format at compile time: calling a
// function that is not constexpr there fails the build, and the compiler names the function.
void format_has_unknown_verb_or_flag();
void format_ends_in_lone_percent();
void format_has_more_verbs_than_arguments();
void format_has_more_arguments_than_verbs();
void format_verb_d_needs_an_integer();
void format_verb_w_needs_an_Error();
void format_verb_q_needs_text_not_a_number_or_bool();
void format_verb_s_needs_text_an_Error_or_a_duration();

// %v any argument; %s text, an Error or a duration; %q text or an Error; %d an integer;
// %w an Error; %% a percent sign. No flags, widths or other verbs.
consteval void check(std::string_view fmt, const Class* args, size_t count) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (i + 1 >= fmt.size()) format_ends_in_lone_percent();
    char verb = fmt[++i];
    if (verb == '%') continue;
    if (verb != 'v' && verb != 's' && verb != 'q' && verb != 'd' && verb != 'w')
      format_has_unknown_verb_or_flag();
    if (next >= count) format_has_more_verbs_than_arguments();
    Class a = args[next++];
    switch (verb) {
      case 'd':
        if (a != Class::integer) format_verb_d_needs_an_integer();
        break;
      case 'w':
        if (a != Class::error) format_verb_w_needs_an_Error();
        break;
      case 'q':
        if (a != Class::text && a != Class::error) format_verb_q_needs_text_not_a_number_or_bool();
        break;
      case 's':
        if (a == Class::integer || a == Class::boolean)
          format_verb_s_needs_text_an_Error_or_a_duration();
        break;
      default:  // v
        break;
    }
  }
  if (next != count) format_has_more_arguments_than_verbs();
}

}  // namespace fmt_check

// A format text checked against the argument types when the program is built: the text must
// be a constant, its verbs known and fitting their arguments, one argument for each verb.
// Text only known at run time goes through unchecked_format().
template <class... A>
class FormatString {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s) : text_(s) {  // NOLINT: implicit like std::format_string
    const fmt_check::Class classes[sizeof...(A) + 1] = {fmt_check::classify<A>()...,
                                                         fmt_check::Class::text};
    fmt_check::check(text_, classes, sizeof...(A));
  }
  FormatString(UncheckedFormat u) : text_(u.text) {}  // NOLINT: the visible escape hatch

  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

// The format parameter of format/errorf/logf: checked against the other arguments, never
// used to deduce them.
template <class... A>
using format_string = FormatString<std::type_identity_t<A>...>;

template <class... A>
std::string format(format_string<A...> fmt, const A&... args) {
  return format_args(fmt.get(), {fmt_arg(args)...}).text;
}

// Go's fmt.Errorf: the formatted message; an error given to %w stays reachable by is/as.
template <class... A>
Error errorf(format_string<A...> fmt, const A&... args) {
  Formatted f = format_args(fmt.get(), {fmt_arg(args)...});
  if (f.wrapped.empty()) return Error(std::move(f.text));
  if (f.wrapped.size() == 1) return Error::wrap_as(std::move(f.text), f.wrapped[0]);
  return Error::wrap_as(std::move(f.text), join(std::move(f.wrapped)));
}

}  // namespace harbrix
