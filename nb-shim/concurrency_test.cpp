#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audit_log.h"
#include "json_reader.h"
#include "test_util.h"

namespace nbshim {
namespace {

constexpr int kWriters = 8;
constexpr int kLinesEach = 2000;

std::string padded(int v, int width) {
  std::string s = std::to_string(v);
  return std::string(static_cast<std::size_t>(width) - s.size(), '0') + s;
}

std::string lineFor(int writer, int seq) {
  // About 100 bytes: 16,000 of them fill a little over 1.5 MiB.
  AuditEntry e{"2026-07-20T20:19:17.25Z", "ip", {padded(writer, 1), padded(seq, 4)}, "executed",
               "default passthrough", 0};
  return encodeAuditLine(e);
}

// Writes all its lines once the parent closes the start pipe, then exits.
[[noreturn]] void writer(int id, int startFd, const std::string& log) {
  char c;
  (void)::read(startFd, &c, 1);
  for (int i = 0; i < kLinesEach; ++i) {
    if (!appendAuditLine(log, lineFor(id, i))) ::_exit(1);
  }
  ::_exit(0);
}

// Reads the writer and sequence number back from one line; false when the
// line is not a whole, well-formed record.
bool decode(const std::string& line, int& writerId, int& seq) {
  const auto v = parseJson(line);
  if (!v || v->kind != JsonValue::Kind::Object || v->members.size() != 5) return false;
  const auto& [key, args] = v->members[2];
  if (key != "args" || args.items.size() != 2) return false;
  for (const auto& a : args.items) {
    if (a.kind != JsonValue::Kind::String || a.text.empty() || a.text.size() > 4) return false;
    if (a.text.find_first_not_of("0123456789") != std::string::npos) return false;
  }
  writerId = std::stoi(args.items[0].text);
  seq = std::stoi(args.items[1].text);
  return line + "\n" == lineFor(writerId, seq);
}

TEST(AuditLogConcurrency, ManyProcessesCrossTheLimitOnceAndLoseNoLine) {
  const std::size_t lineLen = lineFor(0, 0).size();
  const std::size_t total = lineLen * kWriters * kLinesEach;
  // The run must cross the limit once, and not a second time.
  ASSERT_GT(total, static_cast<std::size_t>(kRotateAbove));
  ASSERT_LE(total - kRotateAbove - lineLen, static_cast<std::size_t>(kRotateAbove));

  testing::TempDir dir;
  const std::string log = dir / "nb-audit.log";
  testing::writeFile(log + ".old", "stale line from an earlier rotation\n");

  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      writer(w, start[0], log);
    }
    pids.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // releases every writer at once
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string older = testing::readFile(log + ".old");
  const std::string newer = testing::readFile(log);
  // Rotated exactly once: the moved-aside log ended with the line that took
  // it past the limit, and the stale copy is gone.
  EXPECT_GT(older.size(), static_cast<std::size_t>(kRotateAbove));
  EXPECT_LE(older.size(), kRotateAbove + lineLen);
  EXPECT_EQ(older.size() + newer.size(), total);

  std::set<std::pair<int, int>> seen;
  std::size_t lines = 0;
  for (const std::string* text : {&older, &newer}) {
    ASSERT_EQ(text->back(), '\n');
    for (const auto& line : testing::splitLines(*text)) {
      ++lines;
      int w = -1, seq = -1;
      ASSERT_TRUE(decode(line, w, seq)) << line;
      EXPECT_TRUE(seen.emplace(w, seq).second) << "duplicate " << line;
    }
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kWriters * kLinesEach));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLinesEach));
}

}  // namespace
}  // namespace nbshim
