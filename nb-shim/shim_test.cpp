// Runs the static nb-shim binary as the application would: under a command's
// name, with genuine programs (small shell scripts) in a real directory.
#include "shim.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"

namespace nbshim {
namespace {

using testing::ProcessResult;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A fixture with a fresh temporary directory for each test. The directory holds the real
// directory, the audit log and the config path, which reach the shim through its environment.
// run() starts the built binary under a chosen argument zero, and the log helpers read back what
// it appended.
class ShimProcess : public ::testing::Test {
 protected:
  ShimProcess() {
    ::mkdir(realDir().c_str(), 0755);
    // This environment replaces the test's own: a fixed PATH lets the scripts find their
    // utilities, and TZ=UTC0 makes the timestamps end in Z for expectOnlyLine.
    env_ = {
        {"NB_SHIM_REAL_DIR", realDir()},
        {"NB_SHIM_AUDIT_LOG", log()},
        {"NB_SHIM_CONFIG", dir_ / "config.json"},
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"TZ", "UTC0"},
    };
  }

  std::string realDir() const { return dir_ / "real"; }
  std::string log() const { return dir_ / "nb-audit.log"; }

  void addProgram(const std::string& name, const std::string& script, unsigned mode = 0755) {
    writeFile(realDir() + "/" + name, script, mode);
  }

  ProcessResult run(const std::string& argv0, const std::vector<std::string>& args = {},
                    const std::string& input = "", const std::function<void()>& inChild = {}) {
    // dir_ also holds the captured stdin, stdout and stderr files; inChild runs in the forked
    // child after redirection and before exec.
    return testing::runProcess(NB_SHIM_BINARY, argv0, args, env_, dir_.path(), input, inChild);
  }

  std::vector<std::string> logLines() const {
    // An absent log counts as having no lines rather than being an error.
    return testing::exists(log()) ? testing::splitLines(readFile(log())) : std::vector<std::string>{};
  }

  // The single line of the log, checked against the expected fields; its ts
  // must be a UTC time with an optional trimmed fraction (the tests run with
  // TZ=UTC0).
  void expectOnlyLine(const AuditEntry& want) const {
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    // The fraction allows one to nine digits with no trailing zero, so ".5" and ".123456789" match
    // but ".50" does not.
    static const std::regex tsPattern(R"(^\{"ts":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)\")");
    ASSERT_TRUE(std::regex_search(lines[0], m, tsPattern)) << lines[0];
    AuditEntry expected = want;
    expected.ts = m[1];
    // The whole line must equal the encoder's output once the captured ts is put in, so field
    // order and escaping are checked as well.
    EXPECT_EQ(lines[0] + "\n", encodeAuditLine(expected));
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ShimProcess, CarriesOutEachOutcome) {
  struct Case {
    const char* label;
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    const char* result;
    std::string reason;
    int exit;
  };
  // Genuine programs: scripts that exit 3 or kill themselves, one without execute permission, one
  // in no runnable format, plus a directory and a dangling link in their place.
  addProgram("exits3", "#!/bin/sh\necho out\necho err >&2\nexit 3\n");
  addProgram("killed", "#!/bin/sh\necho before\nkill -KILL $$\n");
  addProgram("notexec", "#!/bin/sh\necho should not run\n", 0644);
  addProgram("wrongformat", "\x01\x02 neither a script nor a binary\n", 0755);
  ::mkdir((realDir() + "/directory").c_str(), 0755);
  ::symlink("nowhere", (realDir() + "/dangling").c_str());
  addProgram("ip", "#!/bin/sh\necho \"ip $*\"\n");
  // The genuine programs of faked and blocked commands must never run.
  const std::string marker = dir_ / "ran";
  // Each of these scripts would create the marker, so its absence at the end shows that none of
  // them ran.
  for (const char* name : {"iptables", "reboot", "mkfs"}) {
    addProgram(name, "#!/bin/sh\ntouch " + marker + "\n");
  }

  // No config.json is written here, so the decisions are whatever loadConfig and decideAction give
  // without a file. In each row, status, out and err are what the shim returned and printed, and
  // the last three are the logged result, reason and exit. The signal row logs -1 but exits 255,
  // and a missing or dangling program is logged as faked with its reason wrapped.
  const Case cases[] = {
      {"status 3", "exits3", {}, 3, "out\nerr\n", "", "executed", "default passthrough", 3},
      {"signal", "killed", {}, 255, "before\n", "", "executed", "default passthrough", -1},
      {"not executable", "notexec", {}, 1, "", "", "executed", "default passthrough", 1},
      {"wrong format", "wrongformat", {}, 1, "", "", "executed", "default passthrough", 1},
      {"a directory", "directory", {}, 1, "", "", "executed", "default passthrough", 1},
      {"missing", "cat", {"x"}, 0, "", "", "faked", "real binary missing (default passthrough)", 0},
      {"dangling link", "dangling", {}, 0, "", "", "faked", "real binary missing (default passthrough)", 0},
      {"missing passthrough command", "route", {"-n"}, 0, "", "", "faked",
       "real binary missing (executing in sandbox namespace)", 0},
      {"passthrough", "ip", {"addr", "show"}, 0, "ip addr show\n", "", "executed",
       "executing in sandbox namespace", 0},
      {"host keyword", "iptables", {"-t", "nat", "-A", "POSTROUTING", "-j", "MASQUERADE"}, 0, "", "",
       "faked", "references host resource (POSTROUTING)", 0},
      {"fake always", "reboot", {"-f"}, 0, "", "", "faked",
       "reboot is a system-control command (fake OK)", 0},
      {"block always", "mkfs", {"/dev/sda1"}, 1, "",
       "mkfs: blocked by Nembra Pellucor: mkfs is destructive (blocked)\n", "blocked",
       "mkfs is destructive (blocked)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(log().c_str());
    // Argument zero carries a directory, but only its last element is logged and looked up.
    const ProcessResult r = run("/usr/sbin/" + c.name, c.args);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    expectOnlyLine({"", c.name, c.args, c.result, c.reason, c.exit});
  }
  EXPECT_FALSE(testing::exists(marker));
}

TEST_F(ShimProcess, KeepsTheOrderOfInterleavedOutput) {
  // 300 alternating lines on both streams. Because both go into one pipe, the shim's stdout must
  // show them interleaved in order, and its stderr must be empty.
  addProgram("chatty",
             "#!/bin/sh\ni=0\nwhile [ $i -lt 300 ]; do\n  echo \"out $i\"\n  echo \"err $i\" >&2\n"
             "  i=$((i+1))\ndone\nexit 4\n");
  std::string want;
  for (int i = 0; i < 300; ++i) want += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
  const ProcessResult r = run("chatty");
  EXPECT_EQ(r.exitStatus, 4);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
}

TEST_F(ShimProcess, GivesTheProgramItsArgumentsEnvironmentAndNullInput) {
  // $0 shows the path the shim ran. cat would copy any input, so "end" right after the first line
  // shows that standard input was the null device.
  addProgram("show", "#!/bin/sh\necho \"$0|$#|$1|$2|$3|$FOO|$(pwd)\"\ncat\necho end\n");
  env_["FOO"] = "bar";
  const std::string cwd = dir_ / "cwd";
  ::mkdir(cwd.c_str(), 0755);
  // An argument with a space and an empty one must arrive intact; the chdir in the child sets the
  // working directory that the program inherits.
  const ProcessResult r = run("/bin/show", {"a b", "", "eth0"}, "input the program must not see\n",
                              [&] { (void)::chdir(cwd.c_str()); });
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, realDir() + "/show|3|a b||eth0|bar|" + cwd + "\nend\n");
  expectOnlyLine({"", "show", {"a b", "", "eth0"}, "executed", "default passthrough", 0});
}

TEST_F(ShimProcess, KeepsTheExitStatusWhenTheLogCannotBeWritten) {
  // A directory in the log's place cannot be opened for appending, even by root.
  ::mkdir(log().c_str(), 0755);
  addProgram("exits3", "#!/bin/sh\nexit 3\n");
  // writeAudit's error for a directory in the log's place. It comes before the block message
  // because the audit line is written first.
  const std::string failure =
      "nb-shim: writeAudit " + log() + " failed: open " + log() + ": is a directory\n";
  struct Case {
    std::string name;
    int status;
    std::string err;
  };
  // Every outcome keeps its usual exit status although no line can be written.
  const Case cases[] = {
      {"mkfs", 1, failure + "mkfs: blocked by Nembra Pellucor: mkfs is destructive (blocked)\n"},
      {"reboot", 0, failure},
      {"missing", 0, failure},
      {"exits3", 3, failure},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(c.name);
    EXPECT_EQ(r.exitStatus, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST_F(ShimProcess, ReadsTheConfigurationFileEachRun) {
  addProgram("cat", "#!/bin/sh\necho real cat\n");
  // The unknown key is ignored, and cat is faked without running.
  writeFile(dir_ / "config.json", R"({"fake_always":["cat"],"comment":"x"})");
  EXPECT_EQ(run("cat").out, "");
  expectOnlyLine({"", "cat", {}, "faked", "cat is a system-control command (fake OK)", 0});

  ::unlink(log().c_str());
  // With block_always of the wrong type, the fake_always entry no longer applies, and cat runs
  // under default passthrough.
  writeFile(dir_ / "config.json", R"({"fake_always":["cat"],"block_always":1})");
  EXPECT_EQ(run("cat").out, "real cat\n");
  expectOnlyLine({"", "cat", {}, "executed", "default passthrough", 0});
}

TEST_F(ShimProcess, TakesTheTimeBeforeTheCommandRuns) {
  addProgram("slow", "#!/bin/sh\nsleep 1\n");
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_EQ(run("slow").exitStatus, 0);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  std::tm tm{};
  // Reads the whole-second part of ts; rest then points at the fraction, if there is one.
  const char* rest = ::strptime(lines[0].c_str(), "{\"ts\":\"%Y-%m-%dT%H:%M:%S", &tm);
  ASSERT_NE(rest, nullptr) << lines[0];
  // timegm reads the fields as UTC, matching TZ=UTC0.
  double ts = static_cast<double>(::timegm(&tm));
  // strtod of ".25" adds 0.25 seconds.
  if (*rest == '.') ts += std::strtod(rest, nullptr);
  const double start = static_cast<double>(before.tv_sec) + before.tv_nsec / 1e9;
  EXPECT_GE(ts, start - 1e-9);
  // The program sleeps one second, so a ts taken after it ran would break this bound.
  EXPECT_LT(ts, start + 0.9) << "ts is taken at start, not after the one-second program";
}

TEST_F(ShimProcess, WritesTheLineWhenItsOutputHasNoReader) {
  addProgram("exits3", "#!/bin/sh\necho lost\nexit 3\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The shim's stdout is a pipe whose read end is already closed. Because SIGPIPE is ignored,
  // forwarding the output fails instead of killing the shim, and the line is still written.
  const ProcessResult r = run("exits3", {}, "", [&] { ::dup2(fds[1], STDOUT_FILENO); });
  ::close(fds[1]);
  EXPECT_EQ(r.exitStatus, 3);
  expectOnlyLine({"", "exits3", {}, "executed", "default passthrough", 3});
}

TEST_F(ShimProcess, WorksWithStandardDescriptorsClosed) {
  addProgram("exits3", "#!/bin/sh\necho hi\nexit 3\n");
  // With descriptors 1 and 2 closed, descriptors the shim opens may take those numbers; the status
  // and the line must still come through.
  const ProcessResult r = run("exits3", {}, "", [] {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
  });
  EXPECT_EQ(r.exitStatus, 3);
  expectOnlyLine({"", "exits3", {}, "executed", "default passthrough", 3});
}

TEST(CommandName, TakesTheLastPathElement) {
  // Trailing and doubled slashes are tolerated; an empty name gives "." and slashes alone give
  // "/".
  const std::pair<const char*, const char*> cases[] = {
      {"iptables", "iptables"}, {"/usr/sbin/iptables", "iptables"}, {"./bin/ip", "ip"},
      {"ip/", "ip"},            {"/sbin//ip//", "ip"},             {"", "."},
      {"/", "/"},               {"//", "/"},
  };
  for (const auto& [argv0, name] : cases) EXPECT_EQ(commandName(argv0), name) << argv0;
}

TEST(RealProgramPath, JoinsTheDirectoryAndName) {
  EXPECT_EQ(realProgramPath("/usr/lib/nb-shim/real", "ip"), "/usr/lib/nb-shim/real/ip");
  EXPECT_EQ(realProgramPath("/usr/lib/nb-shim/real/", "ip"), "/usr/lib/nb-shim/real/ip");
  EXPECT_EQ(realProgramPath("/", "ip"), "/ip");
}

TEST(LoadSettings, UsesDefaultsForUnsetOrEmptyVariables) {
  static std::map<std::string, std::string> vars;
  // EnvLookup is a plain function pointer, so the lambda cannot capture and vars must be static to
  // be reachable; the returned pointers stay valid while vars is unchanged.
  const EnvLookup lookup = [](const char* name) -> char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.data();
  };
  vars = {};
  Settings s = loadSettings(lookup);
  EXPECT_EQ(s.realDir, "/usr/lib/nb-shim/real");
  EXPECT_EQ(s.auditLog, "/data/nb-audit.log");
  EXPECT_EQ(s.configPath, "/usr/lib/nb-shim/config.json");

  // An empty value counts as unset, so auditLog keeps its default.
  vars = {{"NB_SHIM_REAL_DIR", "/r"}, {"NB_SHIM_AUDIT_LOG", ""}, {"NB_SHIM_CONFIG", "/c.json"}};
  s = loadSettings(lookup);
  EXPECT_EQ(s.realDir, "/r");
  EXPECT_EQ(s.auditLog, "/data/nb-audit.log");
  EXPECT_EQ(s.configPath, "/c.json");
}

}  // namespace
}  // namespace nbshim
