/*
 * Parses JSON text into a JsonValue tree with a recursive-descent Parser that moves one cursor,
 * pos_, along a string_view. document() skips white space, reads one value and then allows only
 * white space after it. value() picks object, array, string, literal or number from the first
 * character; each of these moves pos_ past what it read and returns false at the first malformed
 * byte. Objects and arrays carry a nesting depth, so kMaxDepth bounds the recursion. Strings are
 * decoded as they are read: escapes go through escape() and hex4(), and other bytes go through
 * decodeRune and appendUtf8.
 */
#include "json_reader.h"

#include "utf8.h"

namespace nbshim {
namespace {

// Deep enough for any document a person writes; bounded so that a hostile
// file cannot exhaust the stack.
constexpr int kMaxDepth = 10000;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Any failure throws away the partly built tree, and "[1] [2]" fails the final size check
  // because the second value is never read.
  std::optional<JsonValue> document() {
    JsonValue v;
    skipSpace();
    if (!value(v, 0)) return std::nullopt;
    skipSpace();
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Only objects and arrays add a level: value passes depth + 1, and their items and members reuse
  // that depth, so a top-level "[[]]" reaches 2 and the 10001st nested bracket is refused. Any
  // other leading character is tried as a number, which is why "'a'" and "+1" fail there.
  bool value(JsonValue& v, int depth) {
    if (atEnd()) return false;
    switch (peek()) {
      case '{':
        return object(v, depth + 1);
      case '[':
        return array(v, depth + 1);
      case '"':
        v.kind = JsonValue::Kind::String;
        return string(v.text);
      case 't':
        v.kind = JsonValue::Kind::Bool;
        v.boolean = true;
        // The kind and flag are set before the word is checked; on a mismatch such as "tru" the
        // caller drops the whole value anyway.
        return literal("true");
      case 'f':
        v.kind = JsonValue::Kind::Bool;
        return literal("false");
      case 'n':
        v.kind = JsonValue::Kind::Null;
        return literal("null");
      default:
        v.kind = JsonValue::Kind::Number;
        return number(v.text);
    }
  }

  bool object(JsonValue& v, int depth) {
    if (depth > kMaxDepth) return false;
    v.kind = JsonValue::Kind::Object;
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return false;
      // The member is added before its key is read, so key and value are parsed in place; keys are
      // never compared, so a repeated key stays a separate member.
      auto& member = v.members.emplace_back();
      if (!string(member.first)) return false;
      skipSpace();
      if (atEnd() || peek() != ':') return false;
      ++pos_;
      skipSpace();
      if (!value(member.second, depth)) return false;
      skipSpace();
      if (atEnd()) return false;
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      // Only a comma continues, and after it the loop demands a quote, so {"a":1,} fails at that
      // check.
      if (peek() != ',') return false;
      ++pos_;
    }
  }

  bool array(JsonValue& v, int depth) {
    if (depth > kMaxDepth) return false;
    v.kind = JsonValue::Kind::Array;
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      // After a comma another value is required, so "[1,]" fails when value() tries the ']' as a
      // number.
      if (!value(v.items.emplace_back(), depth)) return false;
      skipSpace();
      if (atEnd()) return false;
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return false;
      ++pos_;
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // Follows the JSON number grammar and keeps the literal unconverted: "-2.5e+3" reads '-', then
  // "2", then ".5", then "e+3". A leading zero takes no more digits, so "01" stops after the '0'
  // and document() rejects the '1'; "1." and "1e" fail because digits() finds none.
  bool number(std::string& out) {
    const std::size_t start = pos_;
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd()) return false;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(char32_t& u) {
    if (s_.size() - pos_ < 4) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      u <<= 4;
      if (c >= '0' && c <= '9') {
        u |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        u |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        u |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // After "\u" and a surrogate half: combines it with a following "\uDC00".."\uDFFF"
  // escape, or yields U+FFFD and leaves what follows to be read on its own.
  char32_t surrogate(char32_t high) {
    if (high <= 0xdbff && s_.substr(pos_, 2) == "\\u") {
      const std::size_t save = pos_;
      pos_ += 2;
      char32_t low;
      if (hex4(low) && low >= 0xdc00 && low <= 0xdfff) {
        return 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00);
      }
      pos_ = save;
    }
    return 0xfffd;
  }

  bool escape(std::string& out) {
    if (atEnd()) return false;
    const char c = s_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u': {
        char32_t u;
        if (!hex4(u)) return false;
        // Any unpaired half, high or low, becomes U+FFFD through surrogate().
        if (u >= 0xd800 && u <= 0xdfff) u = surrogate(u);
        appendUtf8(out, u);
        return true;
      }
      default:
        return false;
    }
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (atEnd()) return false;
      // Unsigned, so bytes from 0x80 up are not read as negative and then refused as control
      // characters.
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw characters below 0x20, such as a tab, must be escaped; 0x7F is allowed through.
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (!escape(out)) return false;
        continue;
      }
      char32_t cp;
      // A byte that starts no valid sequence (decodeRune gives 0) is replaced and skipped alone,
      // so an overlong or truncated sequence yields one replacement per byte. Valid sequences are
      // copied unchanged.
      const std::size_t n = decodeRune(s_.substr(pos_), cp);
      if (n == 0) {
        appendUtf8(out, 0xfffd);
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// A fresh Parser for each call, so no state carries over between documents.
std::optional<JsonValue> parseJson(std::string_view text) { return Parser(text).document(); }

}  // namespace nbshim
