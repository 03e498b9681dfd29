/*
 * Pins the audit line formats: the exact bytes encodeStartRecord writes, the strict decodeAuditRec
 * behind readAuditRecords with writeAuditRec's re-encoding, the lenient decodeEntry behind
 * readAuditEntries, and trimUnicodeSpace, which is applied to every piece before decoding. Table
 * tests run each row inside SCOPED_TRACE so a failure names its case. Expected outputs are whole
 * strings, so any change to member order, defaults or escaping shows up here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "audit/audit.h"

namespace nb {
namespace {

// A start record shaped like an ip netns launch; perms is set to a non-empty list so its encoding
// shows an array, not null.
StartRecord sandboxStart() {
  StartRecord r;
  r.app = "demo";
  r.cmd = "/demo/bin/start.sh";
  r.launcher = "ip";
  r.args = {"netns", "exec", "app-demo", "/usr/lib/nb/nb-exec", "--rootfs", "/apps/demo/merged",
            "--uid", "1001", "--cap", "CHOWN,NET_ADMIN", "--", "/demo/bin/start.sh"};
  r.caps = {"CHOWN", "NET_ADMIN"};
  r.perms = std::vector<std::string>{"net-admin", "privileged-ports"};
  return r;
}

// Keys come out in byte order and app is repeated as name. The encoder fills in reason, result,
// tested_level and type itself, and writes the timestamp it is given verbatim.
TEST(StartRecordTest, GoldenBytes) {
  EXPECT_EQ(encodeStartRecord(sandboxStart(), "2026-07-20T20:19:17Z"),
            R"({"app":"demo","args":["netns","exec","app-demo","/usr/lib/nb/nb-exec","--rootfs",)"
            R"("/apps/demo/merged","--uid","1001","--cap","CHOWN,NET_ADMIN","--","/demo/bin/start.sh"],)"
            R"("caps":["CHOWN","NET_ADMIN"],"cmd":"/demo/bin/start.sh","launcher":"ip","name":"demo",)"
            R"("perms":["net-admin","privileged-ports"],"reason":"sandbox application start",)"
            R"("result":"granted","tested_level":2,"ts":"2026-07-20T20:19:17Z","type":"start"})");
}

// With perms unset the member is written as null, and caps keep the order given rather than being
// sorted.
TEST(StartRecordTest, HostNativeWithoutPermissions) {
  StartRecord r;
  r.app = "n";
  r.cmd = "/n/.pkg/start";
  r.launcher = "host-native";
  r.args = {"/n/.pkg/start"};
  r.caps = {"HOST_ROOT", "HOST_NETWORK", "HOST_DEVICES"};
  EXPECT_EQ(encodeStartRecord(r, "2026-01-02T03:04:05Z"),
            R"({"app":"n","args":["/n/.pkg/start"],"caps":["HOST_ROOT","HOST_NETWORK","HOST_DEVICES"],)"
            R"("cmd":"/n/.pkg/start","launcher":"host-native","name":"n","perms":null,)"
            R"("reason":"sandbox application start","result":"granted","tested_level":2,)"
            R"("ts":"2026-01-02T03:04:05Z","type":"start"})");
  // A present but empty list is written as [], so absent and empty stay distinct.
  r.perms = std::vector<std::string>{};
  EXPECT_NE(encodeStartRecord(r, "t").find(R"("perms":[],)"), std::string::npos);
}

TEST(StartRecordTest, EscapesLikeTheShim) {
  StartRecord r = sandboxStart();
  r.app = "a<b>&c";
  r.cmd = "x\u2028y\u2029z";
  r.args = {"bad\xff\xfe", "tab\tq\"\\", std::string("nul\0", 4)};
  std::string line = encodeStartRecord(r, "t");
  EXPECT_NE(line.find(R"("app":"a\u003cb\u003e\u0026c")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("name":"a\u003cb\u003e\u0026c")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("cmd":"x\u2028y\u2029z")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("args":["bad\ufffd\ufffd","tab\tq\"\\","nul\u0000"])"), std::string::npos) << line;
  // No raw line feed may appear, because readers split the log into records on line feeds.
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // What the daemon wrote, it reads back.
  auto rec = decodeAuditRec(line);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->cmd, "x\u2028y\u2029z");
  ASSERT_TRUE(rec->args);
  // Decoding does not restore the invalid bytes; each comes back as U+FFFD.
  EXPECT_EQ((*rec->args)[0], "bad\uFFFD\uFFFD");
  // The NUL survives both ways, so the expected string is built with an explicit length of 4.
  EXPECT_EQ((*rec->args)[2], std::string("nul\0", 4));
}

struct RecCase {
  std::string name;
  std::string line;
  std::optional<std::string> encoded;  // writeAuditRec of the decoded record; nullopt: refused
};

// An accepted line re-encodes as ts, cmd, args, result, reason and exit in that order, with
// missing strings empty, missing args null and missing exit 0. Type, caps, perms and tested_level
// follow only when present. Names match in any case, null counts as absent, and unknown members
// such as app, name and launcher are dropped whatever their type. Any of these makes the whole
// line refused: a known member of the wrong type, an exit that is not an in-range integer, a
// non-object top level, a cut-off line or a leading byte order mark.
TEST(AuditRecTest, StrictDecoding) {
  // 9223372036854775808 is one past the int64 maximum, so it is refused even though it is an
  // integer. A tested_level of 0 is written back while a null level is not.
  const std::vector<RecCase> cases = {
      {"shim line", R"({"ts":"2026-07-20T22:19:17.0042+02:00","cmd":"iptables","args":["-L"],"result":"executed","reason":"executing in sandbox namespace","exit":3})",
       R"({"ts":"2026-07-20T22:19:17.0042+02:00","cmd":"iptables","args":["-L"],"result":"executed","reason":"executing in sandbox namespace","exit":3})"},
      {"shim line without arguments or exit", R"({"ts":"t","cmd":"reboot","args":[],"result":"faked","reason":"r"})",
       R"({"ts":"t","cmd":"reboot","args":[],"result":"faked","reason":"r","exit":0})"},
      {"start record keeps its level, drops app name launcher",
       encodeStartRecord(sandboxStart(), "2026-07-20T20:19:17Z"),
       R"({"ts":"2026-07-20T20:19:17Z","cmd":"/demo/bin/start.sh","args":["netns","exec","app-demo","/usr/lib/nb/nb-exec","--rootfs","/apps/demo/merged","--uid","1001","--cap","CHOWN,NET_ADMIN","--","/demo/bin/start.sh"],"result":"granted","reason":"sandbox application start","exit":0,"type":"start","caps":["CHOWN","NET_ADMIN"],"perms":["net-admin","privileged-ports"],"tested_level":2})"},
      {"level 0 is not absent", R"({"tested_level":0})",
       R"({"ts":"","cmd":"","args":null,"result":"","reason":"","exit":0,"tested_level":0})"},
      {"null values are empty", R"({"ts":null,"args":null,"exit":null,"caps":null,"tested_level":null,"type":null})",
       R"({"ts":"","cmd":"","args":null,"result":"","reason":"","exit":0})"},
      {"names in any case", R"({"TS":"x","Exit":-4,"TESTED_LEVEL":1,"Caps":["A"]})",
       R"({"ts":"x","cmd":"","args":null,"result":"","reason":"","exit":-4,"caps":["A"],"tested_level":1})"},
      {"unknown members of any type", R"({"cmd":"c","app":5,"name":[1],"launcher":{},"extra":true})",
       R"({"ts":"","cmd":"c","args":null,"result":"","reason":"","exit":0})"},
      {"raw bytes that are not UTF-8", "{\"cmd\":\"a\xff" "b\"}",
       "{\"ts\":\"\",\"cmd\":\"a\uFFFDb\",\"args\":null,\"result\":\"\",\"reason\":\"\",\"exit\":0}"},
      {"numeric ts", R"({"ts":1})", std::nullopt},
      {"exit with a fraction", R"({"exit":1.0})", std::nullopt},
      {"exit with an exponent", R"({"exit":1e2})", std::nullopt},
      {"exit beyond 64 bits", R"({"exit":9223372036854775808})", std::nullopt},
      {"exit as text", R"({"exit":"1"})", std::nullopt},
      {"level as text", R"({"tested_level":"2"})", std::nullopt},
      {"list with a number", R"({"args":["a",1]})", std::nullopt},
      {"list as text", R"({"perms":"net-admin"})", std::nullopt},
      {"array", "[1,2]", std::nullopt},
      {"null", "null", std::nullopt},
      {"half-written", R"({"ts":"2026-07-20T20:19:17Z","cmd":"ip)", std::nullopt},
      {"garbage", "not json", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
  };
  // Refusal must match the table; only accepted records are re-encoded and compared byte for byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = decodeAuditRec(c.line);
    ASSERT_EQ(rec.has_value(), c.encoded.has_value());
    if (!rec) continue;
    JsonWriter w;
    writeAuditRec(w, *rec);
    EXPECT_EQ(w.str(), *c.encoded);
  }
}

// After decoding, a start record still has tested_level 2 while a shim line has none, so the
// level's presence tells the two kinds apart.
TEST(AuditRecTest, LevelPresenceTellsStartsFromShimLines) {
  auto start = decodeAuditRec(encodeStartRecord(sandboxStart(), "t"));
  auto shim = decodeAuditRec(R"({"ts":"t","cmd":"ip","args":[],"result":"executed","reason":"r"})");
  ASSERT_TRUE(start && shim);
  EXPECT_EQ(start->testedLevel, 2);
  EXPECT_EQ(start->type, "start");
  EXPECT_FALSE(shim->testedLevel);
}

// Expected writeEntry output for decodeEntry with app x; here every line yields an entry.
struct EntryCase {
  std::string name;
  std::string line;
  std::string encoded;
};

// decodeEntry never refuses a line. Anything that is not a JSON object, cut-off lines included,
// becomes result unknown with the whole line in raw. A member of the wrong type keeps its default,
// and args keeps only its string elements, becoming null if none are left. An exit given as text
// is ignored, and an exact-case name wins over another case.
TEST(EntryTest, LenientDecoding) {
  const std::vector<EntryCase> cases = {
      {"shim line", R"({"ts":"t","cmd":"ip","args":["a","b"],"result":"faked","reason":"r","exit":1})",
       R"({"app":"x","ts":"t","cmd":"ip","args":["a","b"],"result":"faked","reason":"r","exit":1})"},
      {"mistyped ts left empty", R"({"ts":1,"cmd":"ip"})",
       R"({"app":"x","ts":"","cmd":"ip","args":null,"result":"","reason":"","exit":0})"},
      {"array is unknown", "[1,2]",
       R"({"app":"x","ts":"","cmd":"","args":null,"result":"unknown","reason":"","exit":0,"raw":"[1,2]"})"},
      {"null is unknown", "null",
       R"({"app":"x","ts":"","cmd":"","args":null,"result":"unknown","reason":"","exit":0,"raw":"null"})"},
      {"half-written line is unknown", R"({"ts":"t","cmd":"<ip>)",
       R"({"app":"x","ts":"","cmd":"","args":null,"result":"unknown","reason":"","exit":0,"raw":"{\"ts\":\"t\",\"cmd\":\"\u003cip\u003e"})"},
      {"only string arguments", R"({"args":["a",1,null,{},"b"]})",
       R"({"app":"x","ts":"","cmd":"","args":["a","b"],"result":"","reason":"","exit":0})"},
      {"no string arguments is null", R"({"args":[1]})",
       R"({"app":"x","ts":"","cmd":"","args":null,"result":"","reason":"","exit":0})"},
      {"arguments as text", R"({"args":"a"})",
       R"({"app":"x","ts":"","cmd":"","args":null,"result":"","reason":"","exit":0})"},
      {"exit fraction cut", R"({"exit":3.9})",
       R"({"app":"x","ts":"","cmd":"","args":null,"result":"","reason":"","exit":3})"},
      {"negative exit fraction cut toward zero", R"({"exit":-2.5})",
       R"({"app":"x","ts":"","cmd":"","args":null,"result":"","reason":"","exit":-2})"},
      {"exit as text ignored", R"({"exit":"3"})",
       R"({"app":"x","ts":"","cmd":"","args":null,"result":"","reason":"","exit":0})"},
      {"huge exit saturates", R"({"exit":1e300})",
       R"({"app":"x","ts":"","cmd":"","args":null,"result":"","reason":"","exit":9223372036854775807})"},
      {"names in any case, exact wins", R"({"TS":"upper","ts":"exact","Cmd":"c"})",
       R"({"app":"x","ts":"exact","cmd":"c","args":null,"result":"","reason":"","exit":0})"},
      {"start record", encodeStartRecord(sandboxStart(), "t"),
       R"({"app":"x","ts":"t","cmd":"/demo/bin/start.sh","args":["netns","exec","app-demo","/usr/lib/nb/nb-exec","--rootfs","/apps/demo/merged","--uid","1001","--cap","CHOWN,NET_ADMIN","--","/demo/bin/start.sh"],"result":"granted","reason":"sandbox application start","exit":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWriter w;
    // The app comes from the caller, not the line, so the start record's demo still lists as x.
    writeEntry(w, decodeEntry("x", c.line));
    EXPECT_EQ(w.str(), c.encoded);
  }
}

// Only the ends are stripped, of ASCII white space including vertical tab and form feed and of
// Unicode spaces such as U+00A0, U+3000 and U+2028. Inner spaces, invalid bytes and U+200B stay.
TEST(TrimUnicodeSpaceTest, UnicodeSpaces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  {\"a\":1} \r", "{\"a\":1}"},
      {"\u00a0\u3000x y\u2028\xC2\x85", "x y"},
      {"\v\fx", "x"},
      {"\xff x \xfe", "\xff x \xfe"},  // bytes that are not UTF-8 are not space
      {"\u200bx", "\u200bx"},          // zero width space is not white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimUnicodeSpace(in), want) << in;
}

}  // namespace
}  // namespace nb
