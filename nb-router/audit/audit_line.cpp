/*
 * Encodes start records and decodes audit log lines in one of two ways. decodeAuditRec is strict:
 * any known member of the wrong type rejects the whole line. decodeEntry is lenient: it keeps what
 * has the right type and stores lines that are not objects as raw. Both go through parseLine,
 * which refuses a leading byte order mark and replaces invalid UTF-8 before parsing. writeAuditRec
 * and writeEntry write the decoded forms back out as JSON.
 */
#include <cmath>
#include <limits>

#include "audit/audit.h"
#include "core/json_reader.h"
#include "core/utf8.h"

namespace nb {

namespace {

// Raw bytes that are not UTF-8 read as U+FFFD, as the writers would have
// written them; the parser would otherwise refuse the whole line.
std::string asValidUtf8(std::string_view s) {
  std::string out;
  size_t copied = 0;  // bytes of s already in out
  bool changed = false;
  // For "a\xFFb", "a" is copied and then U+FFFD; copied moves one byte past the bad position, and
  // the final append adds "b".
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeUtf8(s.substr(i));
    if (r == kInvalidRune) {
      out.append(s.data() + copied, i - copied);
      out += "\xEF\xBF\xBD";
      copied = i + 1;
      changed = true;
    }
    i += len;
  }
  // A line that is already valid is returned as a plain copy.
  if (!changed) return std::string(s);
  out.append(s.data() + copied, s.size() - copied);
  return out;
}

std::optional<Json> parseLine(std::string_view line) {
  // The parser skips a byte order mark; a line starting with one is not JSON.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return parseJson(asValidUtf8(line));
}

// The member named key: an exact match wins, else the last one whose name
// matches regardless of letter case.
const Json* member(const Json& obj, std::string_view key) {
  // With members "CMD" and "Cmd" and key "cmd", the result is "Cmd", the last folded match. An
  // exact "cmd" wins wherever it appears.
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (foldEqual(it.key(), key)) folded = &it.value();
  }
  return folded;
}

// A number's integer part, the way a float64 would be cut; saturated instead
// of undefined beyond the range.
int64_t truncateNumber(const Json& v) {
  double d = v.get<double>();
  // 2^63 is exactly representable as a double, while INT64_MAX is not, so the bounds compare
  // against it.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  // The cast drops the fraction toward zero: 3.9 gives 3, -3.9 gives -3.
  return static_cast<int64_t>(d);
}

// The order matters: the index forEachField passes for a member selects the case in
// decodeAuditRec's switch.
constexpr std::string_view kRecFields[] = {"ts",   "cmd",  "args", "result", "reason",
                                           "exit", "type", "caps", "perms",  "tested_level"};

}  // namespace

// The keys are written in alphabetical order, and the app id appears twice, as app and as name.
// perms is written as null when absent, which keeps "no list" apart from an empty list.
std::string encodeStartRecord(const StartRecord& rec, std::string_view ts) {
  JsonWriter w;
  w.beginObject();
  w.key("app").string(rec.app);
  w.key("args").stringList(rec.args);
  w.key("caps").stringList(rec.caps);
  w.key("cmd").string(rec.cmd);
  w.key("launcher").string(rec.launcher);
  w.key("name").string(rec.app);
  w.key("perms");
  if (rec.perms) {
    w.stringList(*rec.perms);
  } else {
    w.null();
  }
  w.key("reason").string("sandbox application start");
  w.key("result").string("granted");
  w.key("tested_level").integer(kAuditTestedLevel);
  w.key("ts").string(ts);
  w.key("type").string("start");
  w.endObject();
  return w.take();
}

std::optional<auditRec> decodeAuditRec(std::string_view line) {
  auto doc = parseLine(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  auditRec r;
  bool ok = true;
  // Every read of a wrong-typed member clears ok, so a single bad field rejects the whole line.
  forEachField(*doc, kRecFields, [&](size_t i, const Json& v) {
    switch (i) {
      case 0: ok &= readString(v, r.ts); break;
      case 1: ok &= readString(v, r.cmd); break;
      case 2: ok &= readStringList(v, r.args); break;
      case 3: ok &= readString(v, r.result); break;
      case 4: ok &= readString(v, r.reason); break;
      case 5: ok &= readInt(v, r.exit); break;
      case 6: ok &= readString(v, r.type); break;
      case 7: ok &= readStringList(v, r.caps); break;
      case 8: ok &= readStringList(v, r.perms); break;
      // Here null means absent, resetting testedLevel rather than failing; any other value must
      // read as an integer.
      case 9: {
        int64_t level = 0;
        if (v.is_null()) {
          r.testedLevel.reset();
        } else if (readInt(v, level)) {
          r.testedLevel = level;
        } else {
          ok = false;
        }
        break;
      }
    }
  });
  if (!ok) return std::nullopt;
  return r;
}

entry decodeEntry(const std::string& app, std::string_view line) {
  entry e;
  e.app = app;
  auto doc = parseLine(line);
  // An unparsable line or one that is not an object still yields an entry: result "unknown" and
  // the original text in raw.
  if (!doc || !doc->is_object()) {
    e.result = "unknown";
    e.raw = std::string(line);
    return e;
  }
  // A member of the wrong type is ignored and leaves its field empty.
  auto text = [&](std::string_view key, std::string& dst) {
    const Json* v = member(*doc, key);
    if (v && v->is_string()) dst = v->get<std::string>();
  };
  text("ts", e.ts);
  text("cmd", e.cmd);
  text("result", e.result);
  text("reason", e.reason);
  if (const Json* v = member(*doc, "args"); v && v->is_array()) {
    // Array items that are not strings are skipped, not fatal.
    for (const auto& a : *v)
      if (a.is_string()) e.args.push_back(a.get<std::string>());
  }
  if (const Json* v = member(*doc, "exit"); v && v->is_number()) e.exit = truncateNumber(*v);
  return e;
}

void writeAuditRec(JsonWriter& w, const auditRec& r) {
  w.beginObject();
  w.key("ts").string(r.ts);
  w.key("cmd").string(r.cmd);
  w.key("args");
  if (r.args) {
    w.stringList(*r.args);
  } else {
    w.null();
  }
  w.key("result").string(r.result);
  w.key("reason").string(r.reason);
  w.key("exit").integer(r.exit);
  // These fields are written only when set, so a shim line comes back out without start-record
  // members.
  if (!r.type.empty()) w.key("type").string(r.type);
  if (!r.caps.empty()) w.key("caps").stringList(r.caps);
  if (!r.perms.empty()) w.key("perms").stringList(r.perms);
  if (r.testedLevel) w.key("tested_level").integer(*r.testedLevel);
  w.endObject();
}

void writeEntry(JsonWriter& w, const entry& e) {
  w.beginObject();
  w.key("app").string(e.app);
  w.key("ts").string(e.ts);
  w.key("cmd").string(e.cmd);
  w.key("args");
  // Empty args are written as null, as the listing expects.
  if (e.args.empty()) {
    w.null();
  } else {
    w.stringList(e.args);
  }
  w.key("result").string(e.result);
  w.key("reason").string(e.reason);
  w.key("exit").integer(e.exit);
  if (!e.raw.empty()) w.key("raw").string(e.raw);
  w.endObject();
}

}  // namespace nb
