/*
 * Tests for tailFile and tailFileAt, which return the last n pieces of a file, where a piece is
 * the text between line feeds. Each test writes the log through the AppTreeTest fixture, then
 * compares the result with a table of expected pieces or with lastPieces, a plain in-memory split.
 * The split always counts the text after the last line feed as a piece, even when it is empty, so
 * an empty file gives one empty piece. Later tests plant links, FIFOs and devices at the log's
 * name and expect nothing back. HangGuard turns a blocking open or read into a failed run.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <limits>

#include "audit/audit.h"
#include "audit/test_tree.h"
#include "fd.h"

namespace nb {
namespace {

namespace fs = std::filesystem;
using audittest::AppTreeTest;
using audittest::HangGuard;
using audittest::writeText;

using Pieces = std::vector<std::string>;

// Reference: every piece of the whole content, the last n kept.
Pieces lastPieces(const std::string& content, int64_t n) {
  // The reference splits the whole string in memory, so it does not depend on the block reads that
  // tailFile is tested for.
  Pieces all;
  size_t b = 0;
  // Each pass takes the text from b up to the line feed it found, then moves b just past it. For
  // "a\nb" the loop pushes "a" and leaves b at 2.
  for (size_t lf; (lf = content.find('\n', b)) != std::string::npos; b = lf + 1) all.push_back(content.substr(b, lf - b));
  // The remainder after the last line feed is always pushed. So "" gives {""} and "a\n" gives
  // {"a", ""}.
  all.push_back(content.substr(b));
  // This check comes after the split, so every limit of zero or below gives an empty list,
  // matching the limit 0 and negative-limit cases.
  if (n <= 0) return {};
  // The cast to size_t happens only once n is known to be positive, so a negative n can never wrap
  // to a huge count.
  if (all.size() > static_cast<size_t>(n)) all.erase(all.begin(), all.end() - n);
  return all;
}

class TailFileTest : public AppTreeTest {};

TEST_F(TailFileTest, Pieces) {
  // This limit is at the top of the int64_t range. In both cases that use it, the expected result
  // is every piece of the file.
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name, content;
    int64_t n;
    Pieces want;
  };
  const std::vector<Case> cases = {
      {"empty file is one empty piece", "", 5, {""}},
      {"final line feed leaves an empty last piece", "a\nb\nc\n", 3, {"b", "c", ""}},
      {"L lines and a final line feed give L-1 lines", "a\nb\nc\n", 2, {"c", ""}},
      {"no final line feed", "a\nb\nc", 2, {"b", "c"}},
      {"fewer pieces than n", "a\nb\nc", 10, {"a", "b", "c"}},
      {"exactly n pieces", "a\nb\nc", 3, {"a", "b", "c"}},
      {"only a line feed", "\n", 1, {""}},
      {"only a line feed, two pieces", "\n", 2, {"", ""}},
      {"blank lines are pieces", "a\n\n\nb", 3, {"", "", "b"}},
      {"carriage returns stay", "a\r\nb\r\n", 5, {"a\r", "b\r", ""}},
      {"limit 0", "a\nb", 0, {}},
      {"negative limit", "a\nb", -1, {}},
      {"most negative limit", "a\nb", std::numeric_limits<int64_t>::min(), {}},
      {"huge limit", "a\nb", kHuge, {"a", "b"}},
      {"huge limit on an empty file", "", kHuge, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // writeText truncates, so each case replaces the previous content instead of adding to it.
    writeText(log(), c.content);
    EXPECT_EQ(tailFile(log(), c.n), c.want);
  }
}

// Lines and line feeds on and across the 64 KiB read blocks.
TEST_F(TailFileTest, LinesAcrossReadBlocks) {
  // longA covers three full blocks plus 17 bytes. longB is one byte short of a block, so line
  // feeds fall just before, on and after block edges.
  const size_t kBlock = 64 * 1024;
  std::string longA(3 * kBlock + 17, 'a'), longB(kBlock - 1, 'b');
  std::string many;
  // The i % 37 dots vary the line lengths, so the line feeds land at shifting offsets within the
  // blocks. The 20000 lines each end in a line feed, which gives 20001 pieces.
  for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + std::string(i % 37, '.') + "\n";
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"one line longer than a block", longA},
      {"long lines with a final line feed", longA + "\n" + longB + "\n"},
      {"line feed at a block boundary", std::string(kBlock - 1, 'x') + "\n" + std::string(kBlock, 'y')},
      {"line feed first in the file", "\n" + longA},
      {"many short lines", many},
      {"many lines, then a long one", many + longA},
  };
  for (const auto& [name, content] : contents) {
    writeText(log(), content);
    // The limits 20001 and 20002 sit at and just past the piece count of "many". 1 << 30 exceeds
    // the piece count of every content here.
    for (int64_t n : {1, 2, 3, 7, 5000, 20001, 20002, 1 << 30}) {
      SCOPED_TRACE(name + ", n=" + std::to_string(n));
      EXPECT_EQ(tailFile(log(), n), lastPieces(content, n));
    }
  }
}

TEST_F(TailFileTest, UnreadableYieldsNothing) {
  EXPECT_EQ(tailFile(appDir_ + "/data/missing", 5), Pieces{});
  // A directory at the path also yields nothing, just as a missing file does.
  EXPECT_EQ(tailFile(appDir_ + "/data", 5), Pieces{});
  // A path whose parent directory does not exist yields nothing as well.
  EXPECT_EQ(tailFile(appDir_ + "/nodir/file", 5), Pieces{});
}

TEST_F(TailFileTest, RelativePath) {
  writeText(log(), "a\nb");
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the check. Later tests then start from the same directory.
  std::string cwd = fs::current_path();
  fs::current_path(appDir_ + "/data");
  // The relative name resolves against the new working directory, so the last piece of "a\nb" is
  // "b".
  Pieces got = tailFile("nb-audit.log", 1);
  fs::current_path(cwd);
  EXPECT_EQ(got, Pieces{"b"});
}

TEST_F(TailFileTest, NeverFollowsOrBlocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown and to make device nodes";
  HangGuard guard;
  // The snapshot is taken before any plant. The final comparison then shows whether any call
  // changed the canary's owner, mode, link count, mtime or content.
  auto snap = audittest::FileSnapshot::of(canary_);
  struct Plant {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Plant> plants = {
      {"symlink to a host file", [&] { fs::create_symlink(canary_, log()); }},
      {"hard link to a host file", [&] { fs::create_hard_link(canary_, log()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(log().c_str(), 0666), 0); }},
      {"device", [&] { ASSERT_EQ(::mknod(log().c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.name);
    // Each plant starts from a data directory with no log file in it.
    fs::remove(log());
    p.plant();
    EXPECT_EQ(tailFile(log(), 5), Pieces{});
    // The same planted entry is also read through tailFileAt, using a directory descriptor and a
    // path relative to it.
    UniqueFd dir(::open(appDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(tailFileAt(dir.get(), "data/nb-audit.log", 5), Pieces{});
  }
  // The data directory itself replaced by a link to the host.
  fs::remove_all(appDir_ + "/data");
  // Here data itself is a directory link that points outside. A copy of the canary is placed at
  // the log's name there, so a lookup that followed the link would find a readable file.
  fs::create_directory_symlink(root_ + "/outside", appDir_ + "/data");
  fs::copy_file(canary_, root_ + "/outside/nb-audit.log");
  UniqueFd dir(::open(appDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(tailFileAt(dir.get(), "data/nb-audit.log", 5), Pieces{});
  // Climbing out with ".." and passing an absolute path both yield nothing too.
  EXPECT_EQ(tailFileAt(dir.get(), "../../outside/canary", 5), Pieces{});
  EXPECT_EQ(tailFileAt(dir.get(), canary_, 5), Pieces{});
  EXPECT_TRUE(audittest::FileSnapshot::of(canary_) == snap);
}

// A FIFO whose other end is held open: the type check, not the open, refuses it.
TEST_F(TailFileTest, FifoWithAWriterIsRefused) {
  HangGuard guard;
  ASSERT_EQ(::mkfifo(log().c_str(), 0666), 0);
  // The read end is opened first. Without it, a nonblocking open for writing fails with ENXIO,
  // because a FIFO must have a reader.
  UniqueFd reader(::open(log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  UniqueFd writer(::open(log().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader && writer);
  // With a writer present and data queued, an open and a read would succeed. An empty result
  // therefore shows that the file type check made the refusal.
  ASSERT_EQ(::write(writer.get(), "{}\n", 3), 3);
  EXPECT_EQ(tailFile(log(), 5), Pieces{});
}

}  // namespace
}  // namespace nb
