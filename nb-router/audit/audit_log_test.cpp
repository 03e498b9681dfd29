/*
 * Tests the audit log file I/O on a temporary application tree from AppTreeTest. It covers
 * writeStartAudit's single append, ownership and mode, and its refusal of planted links, FIFOs,
 * devices and directories. It also covers both readers over a rotated and a current log. Every
 * planted case compares a canary file outside the tree before and after with FileSnapshot, so a
 * write through a link is caught. HangGuard is held wherever a FIFO is planted, and cases that
 * chown or make device nodes skip unless run as root.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <regex>

#include "audit/audit.h"
#include "audit/test_tree.h"
#include "fd.h"

namespace nb {
namespace {

namespace fs = std::filesystem;
using audittest::AppTreeTest;
using audittest::FileSnapshot;
using audittest::HangGuard;
using audittest::readText;
using audittest::writeText;

StartRecord demoStart() {
  StartRecord r;
  r.app = "demo";
  r.cmd = "/demo/bin/start.sh";
  r.launcher = "ip";
  r.args = {"netns", "exec", "app-demo", "/usr/lib/nb/nb-exec", "--", "/demo/bin/start.sh"};
  r.caps = {"CHOWN"};
  r.perms = std::vector<std::string>{"net-admin"};
  return r;
}

// A line as the shim appends it: local offset and fractional seconds in ts, and no exit member.
const std::string kShimLine =
    R"j({"ts":"2026-07-20T22:19:17.0042+02:00","cmd":"reboot","args":[],"result":"faked","reason":"reboot is a system-control command (fake OK)"})j";

class WriteStartAuditTest : public AppTreeTest {};

// Two starts after an existing shim line must leave that line intact and add exactly two lines;
// the uid is passed to fchown as both owner and group.
TEST_F(WriteStartAuditTest, AppendsOneLineAndHandsTheFileToTheApp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown and to make device nodes";
  writeText(log(), kShimLine + "\n");
  ASSERT_TRUE(writeStartAudit(appDir_, 4242, demoStart()));
  ASSERT_TRUE(writeStartAudit(appDir_, 4242, demoStart()));

  std::string text = readText(log());
  ASSERT_TRUE(text.starts_with(kShimLine + "\n"));
  // Skipping the shim line and its line feed leaves only what the two calls appended.
  std::string added = text.substr(kShimLine.size() + 1);
  ASSERT_EQ(std::count(added.begin(), added.end(), '\n'), 2);
  ASSERT_TRUE(added.ends_with("\n"));
  std::string first = added.substr(0, added.find('\n'));

  // The stamped record is the golden one with the current UTC second.
  std::smatch m;
  // The stamp comes from the clock, so it is read back from the line; it must be whole-second UTC
  // ending in Z, since writeStartAudit passes zero nanoseconds.
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"j("ts":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")j"))) << first;
  EXPECT_EQ(first, encodeStartRecord(demoStart(), m[1].str()));

  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4242u);
}

// A umask of 022 leaves the requested 0644 intact, so the mode check sees exactly what the open
// asked for.
TEST_F(WriteStartAuditTest, CreatesTheLogWithMode0644) {
  mode_t old = ::umask(022);
  ASSERT_TRUE(writeStartAudit(appDir_, 0, demoStart()));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // uid 0: the owner is left as created.
  EXPECT_EQ(st.st_uid, ::geteuid());
  std::string text = readText(log());
  ASSERT_TRUE(text.ends_with("}\n"));
  auto rec = decodeAuditRec(text.substr(0, text.size() - 1));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->testedLevel, 2);
}

// The call does not recreate the data directory, and a missing application directory fails at
// openAppDir.
TEST_F(WriteStartAuditTest, MissingDataDirectoryWritesNothing) {
  fs::remove_all(appDir_ + "/data");
  EXPECT_FALSE(writeStartAudit(appDir_, 4242, demoStart()));
  EXPECT_FALSE(fs::exists(appDir_ + "/data"));
  EXPECT_FALSE(writeStartAudit(root_ + "/apps/missing", 4242, demoStart()));
}

// Whatever the application put at data/nb-audit.log or data, nothing outside
// its directory changes and the call returns at once.
TEST_F(WriteStartAuditTest, HostilePlantsChangeNothingOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown and to make device nodes";
  HangGuard guard;
  const std::string outsideDir = root_ + "/outside";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  // A hard link fails statPlainFile's one-link rule and a device its regular-file rule. A FIFO
  // without a reader already fails the non-blocking write-only open, and a directory cannot be
  // opened for writing. The symlink cases are left to openBeneath.
  const std::vector<Case> cases = {
      {"symlink to a host file", [&] { fs::create_symlink(canary_, log()); }},
      {"dangling symlink", [&] { fs::create_symlink(outsideDir + "/created", log()); }},
      {"symlink to a directory", [&] { fs::create_directory_symlink(outsideDir, log()); }},
      {"hard link to a host file", [&] { fs::create_hard_link(canary_, log()); }},
      {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(log().c_str(), 0666), 0); }},
      {"device", [&] { ASSERT_EQ(::mknod(log().c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }},
      {"directory", [&] { fs::create_directory(log()); }},
      {"data is a symlink to the host",
       [&] {
         fs::remove_all(appDir_ + "/data");
         fs::create_directory_symlink(outsideDir, appDir_ + "/data");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh, empty data directory so one plant cannot carry into the next.
    fs::remove_all(appDir_ + "/data");
    fs::create_directories(appDir_ + "/data");
    c.plant();
    auto before = FileSnapshot::of(canary_);
    auto r = writeStartAudit(appDir_, 4242, demoStart());
    EXPECT_FALSE(r);
    // outsideDir/created would appear if the dangling link were followed with O_CREAT, and
    // outsideDir/nb-audit.log if data were followed outside.
    EXPECT_TRUE(FileSnapshot::of(canary_) == before);
    EXPECT_FALSE(fs::exists(outsideDir + "/created"));
    EXPECT_FALSE(fs::exists(outsideDir + "/nb-audit.log"));
  }
}

// A FIFO the application holds open for reading opens without blocking; the
// type check refuses it and nothing reaches the reader.
TEST_F(WriteStartAuditTest, FifoWithAReaderGetsNothing) {
  // With a reader holding it open, the non-blocking write open succeeds, so only the regular-file
  // check stops the write.
  HangGuard guard;
  ASSERT_EQ(::mkfifo(log().c_str(), 0666), 0);
  UniqueFd reader(::open(log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto r = writeStartAudit(appDir_, 4242, demoStart());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("not a regular file"), std::string::npos) << r.error().msg;
  char buf[16];
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 0);  // no writer left, nothing written
  struct stat st {};
  ASSERT_EQ(::lstat(log().c_str(), &st), 0);
  // fchown comes after the type check, so the refused FIFO keeps its owner.
  EXPECT_NE(st.st_uid, 4242u);
}

// A log as the shim and the daemon leave it, with every kind of bad line.
class ReadAuditTest : public AppTreeTest {
 protected:
  // The rotated log has two shim lines around a JSON array. The current log has a blank line, the
  // start record, a whitespace-only line, a numeric-ts line, the shim line padded with spaces and
  // CR, and a cut line without a final line feed.
  void SetUp() override {
    AppTreeTest::SetUp();
    startLine_ = encodeStartRecord(demoStart(), "2026-07-20T20:19:17Z");
    writeText(oldLog(), R"({"ts":"2026-07-19T10:00:00+02:00","cmd":"ip","args":["link"],"result":"executed","reason":"executing in sandbox namespace"})"
                        "\n"
                        "[1,2]\n"
                        R"j({"ts":"2026-07-19T11:00:00+02:00","cmd":"mkfs","args":[],"result":"blocked","reason":"mkfs is destructive (blocked)","exit":1})j"
                        "\n");
    writeText(log(), "\n" + startLine_ + "\n" +
                         "   \t\n" +
                         R"({"ts":1,"cmd":"cat"})" "\n" +
                         "  " + kShimLine + "  \r\n" +
                         R"({"ts":"2026-07-20T22:19:18+02:00","cmd":"iptab)");
  }
  std::string startLine_;
};

// Strict reading drops the array, the numeric-ts line and the cut line, lists rotated lines first,
// and decodes the padded shim line once trimmed.
TEST_F(ReadAuditTest, StrictRecordsLeaveBadLinesOut) {
  auto recs = readAuditRecords(appDir_);
  std::vector<std::string> got;
  for (const auto& r : recs) got.push_back(r.cmd + "/" + r.result + "/" + (r.testedLevel ? "L" : "-"));
  EXPECT_EQ(got, (std::vector<std::string>{"ip/executed/-", "mkfs/blocked/-", "/demo/bin/start.sh/granted/L",
                                           "reboot/faked/-"}));
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].exit, 1);
}

// Lenient reading keeps all seven non-blank lines; the array and the cut line become unknown with
// raw set, and the numeric-ts line keeps cmd cat with an empty ts.
TEST_F(ReadAuditTest, LenientEntriesKeepBadLinesAsUnknown) {
  auto entries = readAuditEntries(appDir_, "demo", 100);
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e.cmd + "|" + e.result + "|" + e.ts + "|" + e.raw);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ip|executed|2026-07-19T10:00:00+02:00|",
                     "|unknown||[1,2]",
                     "mkfs|blocked|2026-07-19T11:00:00+02:00|",
                     "/demo/bin/start.sh|granted|2026-07-20T20:19:17Z|",
                     "cat|||",
                     "reboot|faked|2026-07-20T22:19:17.0042+02:00|",
                     R"(|unknown||{"ts":"2026-07-20T22:19:18+02:00","cmd":"iptab)",
                 }));
  // Every entry carries the app name passed in.
  for (const auto& e : entries) EXPECT_EQ(e.app, "demo");
}

// The rotated file gives its last 2*limit pieces, the current one its last limit.
TEST_F(ReadAuditTest, LimitPerFile) {
  std::string oldText, curText;
  for (int i = 1; i <= 5; ++i) {
    oldText += R"({"ts":"o)" + std::to_string(i) + "\"}\n";
    curText += R"({"ts":"c)" + std::to_string(i) + "\"}\n";
  }
  writeText(oldLog(), oldText);
  writeText(log(), curText);
  std::vector<std::string> got;
  // With limit 2 the rotated file yields 4 pieces, o3 to o5 plus the empty one, and the current
  // file 2, c5 plus the empty one; trimming drops both empties.
  for (const auto& e : readAuditEntries(appDir_, "demo", 2)) got.push_back(e.ts);
  // Each file ends with a line feed, so its last piece is the empty one.
  EXPECT_EQ(got, (std::vector<std::string>{"o3", "o4", "o5", "c5"}));

  // Without a rotated file only the current one is read: limit 3 gives c4, c5 and the empty piece.
  fs::remove(oldLog());
  got.clear();
  for (const auto& e : readAuditEntries(appDir_, "demo", 3)) got.push_back(e.ts);
  EXPECT_EQ(got, (std::vector<std::string>{"c4", "c5"}));
}

// Both logs are planted the same way. A hard link fails the one-link rule, a FIFO opens without
// blocking and fails the regular-file check, and a symlink is left to openBeneath.
TEST_F(ReadAuditTest, HostileLogsReadAsEmpty) {
  HangGuard guard;
  auto before = FileSnapshot::of(canary_);
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> plants = {
      {"symlink", [&](const std::string& p) { fs::create_symlink(canary_, p); }},
      {"hard link", [&](const std::string& p) { fs::create_hard_link(canary_, p); }},
      {"FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    fs::remove(log());
    fs::remove(oldLog());
    plant(log());
    plant(oldLog());
    EXPECT_TRUE(readAuditRecords(appDir_).empty());
    EXPECT_TRUE(readAuditEntries(appDir_, "demo", 100).empty());
  }
  EXPECT_TRUE(FileSnapshot::of(canary_) == before);
}

}  // namespace
}  // namespace nb
