// JSON as this program reads and writes it.
//
// Reading is lenient in the classic way: keys that a record does not know are ignored; a key
// matches a field by its exact letters and, failing that, regardless of letter case; when a key
// occurs twice the later one wins; null leaves a field as it was; a value of the wrong type, or
// a number with a fraction or exponent where an integer is expected, is an error; text after
// the value is an error; a top-level null fills nothing. Bytes that are not UTF-8, and escaped
// surrogates without their other half, read as U+FFFD; a leading byte-order mark is an error.
//
// Writing: strings escaped HTML-safe (<, >, & as \u003c \u003e \u0026; U+2028, U+2029
// escaped; invalid UTF-8 as \ufffd).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace harbrix::json {

// A parsed value; objects keep their members in order, duplicates included.
struct Value {
  enum class Type { null, boolean, number, string, array, object };
  // Declared here and defaulted in json.cc: clang checks a defaulted constructor while Value is
  // still incomplete inside std::pair<std::string, Value> and fails (libstdc++).
  Value();
  Type type = Type::null;
  bool boolean = false;
  std::string text;          // a string's value, or a number as written
  bool integral = false;     // a number without fraction or exponent that fits 64 bits
  bool negative = false;
  uint64_t magnitude = 0;    // |number| when integral
  std::vector<Value> items;  // array
  std::vector<std::pair<std::string, Value>> members;  // object
};

const char* type_name(Value::Type t);

// The most values (containers and their members and items included) one text may hold.
inline constexpr size_t kMaxValues = 50'000;

// Parses exactly one JSON value (surrounding white space allowed). More than kMaxValues
// values, or nesting deeper than 512, is an error.
Result<Value> parse(std::string_view text);

// Binds the members of an object to fields, then decodes.
class Fields {
 public:
  Fields& text(std::string name, std::string* out);
  Fields& integer(std::string name, int64_t* out);
  Fields& boolean(std::string name, bool* out);
  // A nested value (object, array...) handed to `decode`, unless it is null.
  Fields& value(std::string name, std::function<Error(const Value&)> decode);

  // `v` must be an object (or null, which fills nothing).
  Error decode(const Value& v) const;

 private:
  struct Field {
    std::string name;
    std::function<Error(const Value&)> set;
  };
  std::vector<Field> fields_;
};

// Reads `text` into a record: parse, then `fields.decode`.
Error decode(std::string_view text, const Fields& fields);

// Decodes each element of an array (null gives no elements).
Error decode_array(const Value& v, const std::function<Error(const Value&)>& each);

// Appends `s` as a JSON string, HTML-safe. With `for_terminal`, DEL and the C1 controls
// (U+0080 to U+009F) are escaped too, so that no byte of it acts on a terminal.
void write_string(std::string& out, std::string_view s, bool for_terminal = false);

// Appends `v` as compact JSON: strings and keys through write_string, numbers as they were
// written, members in their order.
void write_value(std::string& out, const Value& v, bool for_terminal = false);

// {"k":"v",...} with keys in the given order, no white space.
std::string compact_object(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace harbrix::json
