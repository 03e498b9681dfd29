// The JSON writer that produces the daemon's exact bytes: members in the order
// they are written, strings escaped for safe embedding in HTML, and either
// compact output (replies, audit lines) or two-space indented files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nb {

// Appends s as a quoted JSON string: '"' and '\' escaped, \n \r \t short, other
// control characters as \u00xx, '<' '>' '&' and U+2028/U+2029 as \u escapes,
// and every byte that is not part of valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }

  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // A value already encoded by another JsonWriter of the same mode.
  JsonWriter& raw(std::string_view encoded);
  JsonWriter& stringList(const std::vector<std::string>& list);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  JsonWriter& open(char c);
  JsonWriter& close(char c);
  void beforeValue();
  void newline();

  std::string out_;
  bool indent_;
  bool afterKey_ = false;
  std::vector<bool> empty_;  // one per open container: nothing written into it yet
};

}  // namespace nb
