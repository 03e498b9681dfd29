/*
 * Serializes JSON incrementally into one string. Each value method first calls beforeValue, which
 * reads the stack of per-container "still empty" flags and the afterKey_ flag. From these it
 * decides whether a comma and, in indented mode, a newline with two spaces per open container must
 * come first. open and close push and pop that stack, while appendJsonString escapes keys and
 * strings.
 */
#include "json_writer.h"

#include "utf8.h"

namespace nb {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}
}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  size_t start = 0;  // start of the run of bytes that are copied as they are
  // Bytes that need no escape are copied in runs: flush appends s[start, end) before each escape
  // is written.
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Printable ASCII other than these five characters passes unchanged, including DEL 0x7f.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    auto [cp, len] = decodeUtf8(s.substr(i));
    if (cp == kInvalidRune) {
      flush(i);
      out += "\\ufffd";
      // Only one byte is replaced per step, so the next byte is examined afresh: the truncated E2
      // 82 becomes two replacements.
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      appendUnicodeEscape(out, cp);
      // Valid multibyte characters other than U+2028 and U+2029 stay inside the copied run.
      start = i + len;
    }
    i += len;
  }
  flush(i);
  out += '"';
}

void JsonWriter::newline() {
  out_ += '\n';
  // The indentation depth equals the number of open containers.
  out_.append(2 * empty_.size(), ' ');
}

void JsonWriter::beforeValue() {
  // A value right after its key needs no comma or newline, because key() already wrote them.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value gets no separator.
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (indent_) newline();
}

JsonWriter& JsonWriter::open(char c) {
  beforeValue();
  out_ += c;
  empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::close(char c) {
  bool wasEmpty = empty_.back();
  empty_.pop_back();
  // Empty containers close inline, giving [] and {}.
  if (indent_ && !wasEmpty) newline();
  out_ += c;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view encoded) {
  beforeValue();
  // Compact output, or a raw value at top level, is appended unchanged.
  if (!indent_ || empty_.empty()) {
    out_ += encoded;
    return *this;
  }
  // Re-indent a nested indented document to this depth.
  std::string pad(2 * empty_.size(), ' ');
  for (char c : encoded) {
    out_ += c;
    // Each line break inside the nested document gets this container's indentation, shifting the
    // whole document to the current depth.
    if (c == '\n') out_ += pad;
  }
  return *this;
}

JsonWriter& JsonWriter::stringList(const std::vector<std::string>& list) {
  beginArray();
  for (const auto& s : list) string(s);
  return endArray();
}

}  // namespace nb
