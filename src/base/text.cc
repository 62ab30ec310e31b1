/*
 * Turns untrusted or structured values into readable text. The UTF-8 decoder is the base of both
 * escapers: each walks its input one code point at a time, escapes a single byte where decoding
 * fails, and copies accepted sequences through unchanged. Durations are built from integer
 * arithmetic alone, and the formatter joins argument texts that were already rendered when each
 * FmtArg was made. Nothing here keeps state between calls.
 */
#include "base/text.h"

#include <cstdio>

namespace harbrix {

// The lead byte gives the length and the top bits, and each continuation byte adds six more: C3 A9
// gives 0x03, then (0x03 << 6) | 0x29 = 0xE9. `cp` may already be overwritten when 0 is returned,
// so callers test the length before using it.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before the loop could read past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // `min` is the smallest code point that needs n bytes. E0 80 AF decodes to 0x2F, below 0x800, so
  // this overlong slash is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

namespace {

// Printable as Go's strconv.IsPrint sees it, approximated: letters, marks, numbers,
// punctuation, symbols and the ASCII space; not controls, separators or format characters.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;           // C1 controls
  if (cp == 0xA0 || cp == 0xAD) return false;          // no-break space, soft hyphen
  if (cp >= 0x2000 && cp <= 0x200F) return false;      // spaces, zero-width, marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;      // separators, embeddings
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;      // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  if (cp >= 0xF0000) return false;
  return true;
}

// `digits` is a minimum width, padded with zeros. The longest use, \U and eight digits, takes 11
// bytes of the buffer with its terminator.
void append_hex(std::string& out, const char* prefix, unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out += buf;
}

// Decimal fraction of v / unit with trailing zeros removed (Go's Duration.String).
std::string frac_text(uint64_t v, uint64_t unit) {
  std::string s = std::to_string(v / unit);
  uint64_t rem = v % unit;
  if (rem) {
    std::string digits;
    // Digits come out from the highest place down, so `unit` must be a power of ten. For 1050 /
    // 1000 the remainder 50 gives "050", trimmed to "05", and the result is "1.05".
    for (uint64_t u = unit / 10; u > 0; u /= 10) {
      digits += static_cast<char>('0' + rem / u);
      rem %= u;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    s += "." + digits;
  }
  return s;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      // The cast keeps a byte such as 0xFF from being sign-extended into ffffffff. Stepping one
      // byte lets decoding pick up again at the next valid sequence.
      append_hex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          append_hex(out, "\\x", cp, 2);
        } else if (cp < 0x10000) {
          append_hex(out, "\\u", cp, 4);
        } else {
          append_hex(out, "\\U", cp, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string escape_controls(std::string_view s, bool keep_newlines) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
    if (!control || cp == '\t' || (cp == '\n' && keep_newlines)) {
      out.append(s.substr(i, n));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x80) {
      append_hex(out, "\\x", cp, 2);
    } else {
      append_hex(out, "\\u", cp, 4);
    }
    i += n;
  }
  return out;
}

std::string duration_text(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude does
  // not fit the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = frac_text(u, 1000ULL) + "µs";
    else out = frac_text(u, 1000000ULL) + "ms";
  } else {
    // 3690.5 s leaves 30.5 s here and 61 minutes, which split into 1 hour and 1 minute:
    // "1h1m30.5s". Once there are hours, zero minutes are still written, as in "1h0m0s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = frac_text(secs_ns, 1000000000ULL) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Formatted format_args(std::string_view fmt, const std::vector<FmtArg>& args) {
  Formatted f;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      f.text += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      f.text += '%';
      continue;
    }
    // "%v %v" with the single argument "a" gives "a %!v(MISSING)". Surplus arguments are ignored.
    if (next >= args.size()) {
      f.text += "%!";
      f.text += verb;
      f.text += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'q':
        f.text += quote(a.text);
        break;
      case 'w':
        // An empty Error still prints its text but is not collected, so `wrapped` holds real
        // errors only.
        if (a.kind == FmtArg::Kind::error && a.error) f.wrapped.push_back(a.error);
        f.text += a.text;
        break;
      default:  // v, s, d
        f.text += a.text;
    }
  }
  return f;
}

}  // namespace harbrix
