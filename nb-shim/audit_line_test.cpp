/*
 * Checks the shim's audit output against fixed expected text: whole lines from encodeAuditLine,
 * escapes from appendJsonString, RFC 3339 timestamps from formatTimestamp, and localTimestampNow
 * under forced time zones. ScopedTz sets the process-wide TZ for one block and restores the
 * previous value when the block ends.
 */
#include "audit_line.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace nbshim {
namespace {

TEST(EncodeAuditLine, MatchesGoldenLines) {
  struct Case {
    AuditEntry entry;
    std::string golden;
  };
  // The first case packs HTML characters, quotes, a newline, U+2028 and an invalid byte into one
  // argument, with a nonzero exit. Its literal is split after \xa8 so that the following 'e' isn't
  // read as another hex digit.
  const Case cases[] = {
      {{"2026-07-20T22:19:17.0042+02:00",
        "iptables",
        {"-m", "comment", "--comment", "a<b>&\"c\"\nd\xe2\x80\xa8" "e\xffz"},
        "executed",
        "executing in sandbox namespace",
        3},
       R"({"ts":"2026-07-20T22:19:17.0042+02:00","cmd":"iptables","args":["-m","comment","--comment",)"
       R"("a\u003cb\u003e\u0026\"c\"\nd\u2028e\ufffdz"],"result":"executed",)"
       R"("reason":"executing in sandbox namespace","exit":3})"
       "\n"},
      {{"2026-07-20T20:19:17Z", "reboot", {}, "faked", "reboot is a system-control command (fake OK)", 0},
       R"({"ts":"2026-07-20T20:19:17Z","cmd":"reboot","args":[],"result":"faked",)"
       R"j("reason":"reboot is a system-control command (fake OK)"})j"
       "\n"},
      {{"2026-07-20T20:19:17.5Z", "sleep", {"9", ""}, "executed", "default passthrough", -1},
       R"({"ts":"2026-07-20T20:19:17.5Z","cmd":"sleep","args":["9",""],"result":"executed",)"
       R"("reason":"default passthrough","exit":-1})"
       "\n"},
      {{"t", "mkfs", {"/dev/sda"}, "blocked", "mkfs is destructive (blocked)", 1},
       R"({"ts":"t","cmd":"mkfs","args":["/dev/sda"],"result":"blocked",)"
       R"j("reason":"mkfs is destructive (blocked)","exit":1})j"
       "\n"},
      {{"t", "x", {"tab\tcr\rnul"}, "executed", "r", 255},
       R"({"ts":"t","cmd":"x","args":["tab\tcr\rnul"],"result":"executed","reason":"r","exit":255})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeAuditLine(c.entry), c.golden);
}

TEST(AppendJsonString, EscapesLikeTheDaemon) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"back\\slash \"q\"", R"("back\\slash \"q\"")"},
      {"\x01\x1f\b\f"s + '\0', R"("\u0001\u001f\u0008\u000c\u0000")"},
      {"\x7f", "\"\x7f\""},  // DEL is printable as far as JSON goes
      {"/ ' =", R"("/ ' =")"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Valid multi-byte text passes unchanged, U+FFFD itself included.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      // Each byte outside valid UTF-8 becomes one U+FFFD.
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},                     // truncated at the end
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},                     // truncated in the middle
      {"\x80\xbf", R"("\ufffd\ufffd")"},                      // stray continuation bytes
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(FormatTimestamp, FollowsRfc3339WithTrimmedFraction) {
  struct Case {
    std::int64_t sec;
    long nsec;
    long offset;
    const char* want;
  };
  // The expected strings show the same instant under different fractions and offsets, so only the
  // fraction and zone formatting vary, and 1709200799 stays on the leap day 2024-02-29 in every
  // listed offset.
  const Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1784578757, 4200000, 7200, "2026-07-20T22:19:17.0042+02:00"},
      {1784578757, 0, 7200, "2026-07-20T22:19:17+02:00"},
      {1784578757, 500000000, 0, "2026-07-20T20:19:17.5Z"},
      {1784578757, 123456789, 0, "2026-07-20T20:19:17.123456789Z"},
      {1784578757, 1, 0, "2026-07-20T20:19:17.000000001Z"},
      {1784578757, 100, -18000, "2026-07-20T15:19:17.0000001-05:00"},
      // Local time on the previous day, half-hour offset.
      {0, 0, -12600, "1969-12-31T20:30:00-03:30"},
      {1709200799, 999999999, 50400, "2024-02-29T23:59:59.999999999+14:00"},
      {1709200799, 0, 19800, "2024-02-29T15:29:59+05:30"},
      // An offset with seconds prints its whole minutes only.
      {1709200799, 0, -30, "2024-02-29T09:59:29+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTimestamp(c.sec, c.nsec, c.offset), c.want);
}

// Sets TZ for one test and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // An unset TZ is saved as empty, and the destructor restores that state by unsetting TZ.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // tzset after each change makes later localtime_r calls see the new zone.
  ~ScopedTz() {
    if (saved_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", saved_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string saved_;
};

TEST(LocalTimestampNow, UsesTheLocalZone) {
  {
    // "UTC0" is POSIX TZ syntax for a zero offset, which formatTimestamp prints as Z.
    ScopedTz tz("UTC0");
    const std::string ts = localTimestampNow();
    EXPECT_EQ(ts.back(), 'Z') << ts;
  }
  {
    // POSIX TZ offsets count west as positive, so "<+0530>-5:30" means five and a half hours east
    // of UTC, printed as +05:30.
    ScopedTz tz("<+0530>-5:30");
    const std::string ts = localTimestampNow();
    // 25 is the length without a fraction, as in "2024-02-29T15:29:59+05:30".
    ASSERT_GE(ts.size(), 25u);
    EXPECT_EQ(ts.substr(ts.size() - 6), "+05:30") << ts;
    // The same instant formatted by the C library agrees on date and time.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%dT", &local);
    // Only the 11-character date prefix is compared, because the two clock reads happen at
    // different moments.
    EXPECT_EQ(ts.substr(0, 11), date) << ts;
  }
}

}  // namespace
}  // namespace nbshim
