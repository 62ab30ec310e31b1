#include "base/json.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <optional>

#include "base/text.h"

namespace harbrix::json {

Value::Value() = default;

namespace {

constexpr size_t kMaxDepth = 512;

// Builds a Value tree from nlohmann's SAX events, keeping member order and duplicates.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.type = Value::Type::boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    Value v = number(std::to_string(n));
    v.integral = true;
    v.negative = n < 0;
    // Negating after the cast to unsigned avoids signed overflow at the smallest value:
    // -9223372036854775808 casts to 2^63, and 0 minus that wraps to 2^63 again, the right
    // magnitude.
    v.magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v = number(std::to_string(n));
    v.integral = true;
    v.magnitude = n;
    return put(std::move(v));
  }
  // Keeps the raw text and leaves integral false, so Fields::integer later refuses 2.0 and 1e3,
  // and also an integer too big for 64 bits, which nlohmann reports here too.
  bool number_float(number_float_t, const string_t& raw) override { return put(number(raw)); }
  bool string(string_t& s) override {
    Value v;
    v.type = Value::Type::string;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Type::object); }
  bool key(string_t& k) override {
    // Held until the member's value arrives; put or open moves it out before a nested object can
    // bring keys of its own.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Type::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    (void)token;
    std::string what = ex.what();
    if (what.find("unexpected end of input") != std::string::npos) {
      error = "unexpected end of JSON input";
      return false;
    }
    // nlohmann words it "[json.exception.parse_error.101] parse error at line 1, column 2:
    // syntax error while parsing value - invalid literal; last read: 'x'"; keep the reason.
    // What it last read is left out: it may be a secret (a damaged settings file would show
    // its API key).
    auto dash = what.find(" - ");
    std::string reason = dash == std::string::npos ? what : what.substr(dash + 3);
    if (auto last = reason.find("; last read:"); last != std::string::npos) reason.resize(last);
    error = "invalid JSON at offset " + std::to_string(pos) + ": " + reason;
    return false;
  }

 private:
  static Value number(std::string raw) {
    Value v;
    v.type = Value::Type::number;
    v.text = std::move(raw);
    return v;
  }
  // Every value, containers included, counts against the budget; what a value holds in memory
  // is many times its text, so the bytes of the input alone do not bound the tree.
  bool count() {
    if (++values_ > kMaxValues) {
      error = "JSON holds more than " + std::to_string(kMaxValues) + " values";
      return false;
    }
    return true;
  }
  bool put(Value v) {
    if (!count()) return false;
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value* top = stack_.back();
    if (top->type == Value::Type::array) top->items.push_back(std::move(v));
    else top->members.emplace_back(std::move(pending_key_), std::move(v));
    return true;
  }
  bool open(Value::Type t) {
    if (!count()) return false;
    // The stack holds just the containers now open, so with 512 open the next one is refused,
    // while siblings already closed do not count.
    if (stack_.size() >= kMaxDepth) {
      error = "JSON nested too deeply";
      return false;
    }
    Value v;
    v.type = t;
    Value* slot;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else {
      Value* top = stack_.back();
      if (top->type == Value::Type::array) {
        top->items.push_back(std::move(v));
        slot = &top->items.back();
      } else {
        top->members.emplace_back(std::move(pending_key_), std::move(v));
        slot = &top->members.back().second;
      }
    }
    // The pointer stays good while the container is open: new children go only into the top of the
    // stack, so the vector holding this slot does not grow until close() has popped it. Appending
    // to a lower container would leave dangling pointers here.
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;
  std::string pending_key_;
  size_t values_ = 0;
};


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
long escaped_unit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The text as the reader takes it: each byte that is not part of valid UTF-8 becomes U+FFFD,
// and so does each escaped surrogate without its other half. Nothing when the text needs no
// change (the usual case: no copy is made).
std::optional<std::string> replace_invalid(std::string_view s) {
  std::optional<std::string> out;
  size_t done = 0;  // s[..done) is in out
  // Copies the untouched text since the last change, then the substitute. Calls must come in
  // rising order of at, or at - done would wrap.
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!out) out.emplace().reserve(s.size() + 16);
    out->append(s.substr(done, at - done));
    out->append(with);
    done = at + len;
  };
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      replace(i, 1, "\xEF\xBF\xBD");
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\' && i + 1 < s.size()) {
      long unit = escaped_unit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        long low = escaped_unit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
        replace(i, 6, "\\ufffd");
        i += 6;
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
        continue;
      }
      i += 2;  // an escape: the next character is not a quote that ends the string
      continue;
    }
    i += n;
  }
  if (out) out->append(s.substr(done));
  return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

Error type_error(const Value& v, const std::string& key, const char* want) {
  return Error(format("json: cannot read %s into %q (%s)", type_name(v.type), key, want));
}

}  // namespace

const char* type_name(Value::Type t) {
  switch (t) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return "bool";
    case Value::Type::number: return "number";
    case Value::Type::string: return "string";
    case Value::Type::array: return "array";
    case Value::Type::object: return "object";
  }
  return "value";
}

Result<Value> parse(std::string_view text) {
  // A byte-order mark is not JSON (the parser used would skip it).
  if (text.starts_with("\xEF\xBB\xBF")) return fail(Error("invalid JSON at offset 0: byte-order mark"));
  std::optional<std::string> replaced = replace_invalid(text);
  // text now views the buffer in replaced, which therefore has to live until sax_parse is done.
  // Offsets in error messages then count in the mended text, where one bad byte has become three.
  if (replaced) text = *replaced;
  Builder b;
  // The last argument makes the parser refuse text after the value. A Builder call that returns
  // false also stops it, without a parse_error event, so the reason is then the one count or open
  // left in error.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) return fail(Error(b.error.empty() ? "invalid JSON" : b.error));
  return std::move(b.root);
}

Fields& Fields::text(std::string name, std::string* out) {
  // The setter needs its own copy of the name for its messages, as name is moved into the field.
  // It keeps out as a bare pointer, so the target has to outlive the decoding.
  std::string n = name;
  fields_.push_back({std::move(name), [out, n](const Value& v) -> Error {
                       if (v.type != Value::Type::string) return type_error(v, n, "a string");
                       *out = v.text;
                       return {};
                     }});
  return *this;
}

Fields& Fields::integer(std::string name, int64_t* out) {
  std::string n = name;
  fields_.push_back({std::move(name), [out, n](const Value& v) -> Error {
                       if (v.type != Value::Type::number) return type_error(v, n, "an integer");
                       // The negative range reaches one further: magnitude 2^63 fits with a minus
                       // sign but not without. The conversion below stays in unsigned arithmetic:
                       // for -5 the magnitude 5 gives 2^64 - 5, which casts to -5.
                       bool fits = v.integral && (v.negative ? v.magnitude <= (uint64_t{1} << 63)
                                                              : v.magnitude < (uint64_t{1} << 63));
                       if (!fits)
                         return Error(format("json: cannot read number %s into %q (an integer)", v.text, n));
                       *out = v.negative ? static_cast<int64_t>(0 - v.magnitude)
                                         : static_cast<int64_t>(v.magnitude);
                       return {};
                     }});
  return *this;
}

Fields& Fields::boolean(std::string name, bool* out) {
  std::string n = name;
  fields_.push_back({std::move(name), [out, n](const Value& v) -> Error {
                       if (v.type != Value::Type::boolean) return type_error(v, n, "true or false");
                       *out = v.boolean;
                       return {};
                     }});
  return *this;
}

Fields& Fields::value(std::string name, std::function<Error(const Value&)> decode) {
  fields_.push_back({std::move(name), std::move(decode)});
  return *this;
}

Error Fields::decode(const Value& v) const {
  if (v.type == Value::Type::null) return {};
  if (v.type != Value::Type::object)
    return Error(format("json: cannot read %s into an object", type_name(v.type)));
  // Members are applied in document order, which is what lets a later duplicate win. An error
  // stops the walk and leaves the fields set so far as they are.
  for (const auto& [key, member] : v.members) {
    // Exact names are tried across the whole list before letter case is ignored: with fields ID
    // and id, the key id reaches the second even though the first would match loosely.
    const Field* match = nullptr;
    for (const auto& f : fields_)
      if (f.name == key) {
        match = &f;
        break;
      }
    if (!match)
      for (const auto& f : fields_)
        if (equal_fold(f.name, key)) {
          match = &f;
          break;
        }
    if (!match || member.type == Value::Type::null) continue;
    if (Error e = match->set(member)) return e;
  }
  return {};
}

Error decode(std::string_view text, const Fields& fields) {
  auto v = parse(text);
  if (!v) return v.error();
  return fields.decode(*v);
}

// Unlike null members in Fields::decode, null elements do reach each, which has to cope with them.
Error decode_array(const Value& v, const std::function<Error(const Value&)>& each) {
  if (v.type == Value::Type::null) return {};
  if (v.type != Value::Type::array)
    return Error(format("json: cannot read %s into a list", type_name(v.type)));
  for (const auto& item : v.items)
    if (Error e = each(item)) return e;
  return {};
}

void write_string(std::string& out, std::string_view s, bool for_terminal) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&' || (for_terminal && c == 0x7f)) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: validate, copy, or replace.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = n > 0 && i + n <= s.size();
    char32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; valid && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      char32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      valid = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (for_terminal && cp < 0xA0) {
      out += "\\u00";
      out += hex[cp >> 4];
      out += hex[cp & 0xF];
    } else if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void write_value(std::string& out, const Value& v, bool for_terminal) {
  switch (v.type) {
    case Value::Type::null: out += "null"; return;
    case Value::Type::boolean: out += v.boolean ? "true" : "false"; return;
    case Value::Type::number: out += v.text; return;
    case Value::Type::string: write_string(out, v.text, for_terminal); return;
    case Value::Type::array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        write_value(out, v.items[i], for_terminal);
      }
      out += ']';
      return;
    case Value::Type::object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        write_string(out, v.members[i].first, for_terminal);
        out += ':';
        write_value(out, v.members[i].second, for_terminal);
      }
      out += '}';
      return;
  }
}

// Values are written as strings whatever they look like, and duplicate keys are kept.
std::string compact_object(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    write_string(out, members[i].first);
    out += ':';
    write_string(out, members[i].second);
  }
  out += '}';
  return out;
}

}  // namespace harbrix::json
