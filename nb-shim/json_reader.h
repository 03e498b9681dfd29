#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nbshim {

// A parsed JSON document. The shim only reads its small configuration file
// (and the tests read audit lines back), so a plain tree is enough.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  // The decoded text of a string, or the literal of a number as written.
  std::string text;
  std::vector<JsonValue> items;
  // Members in document order; a repeated key appears twice.
  std::vector<std::pair<std::string, JsonValue>> members;
};

// Parses one complete JSON text (RFC 8259, surrounding white space allowed).
// Strings decode invalid UTF-8 bytes and lone surrogate escapes to U+FFFD.
// Returns nothing when the text is not valid JSON.
std::optional<JsonValue> parseJson(std::string_view text);

}  // namespace nbshim
