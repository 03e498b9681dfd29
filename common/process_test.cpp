/*
 * Checks runCapture against a table of shell commands, each with its expected combined output and
 * run error. Also checks the environment filter, the working directory and the strictStep message
 * format.
 */
#include "process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace nb {
namespace {

struct RunCase {
  const char* name;
  std::vector<std::string> argv;
  std::string output;
  std::optional<std::string> error;
};

class RunCaptureTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCaptureTest, ReportsOutputAndRunError) {
  const RunCase& c = GetParam();
  RunOutcome r = runCapture(c.argv);
  EXPECT_EQ(r.output, c.output);
  EXPECT_EQ(r.error, c.error);
}

// The killed case relies on the lower-cased signal name. stdinIsNull shows cat reaching end of
// file at once on /dev/null instead of waiting. notExecutable fails because /dev/null lacks
// execute permission.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunCaptureTest,
    ::testing::Values(
        RunCase{"ok", {"sh", "-c", "printf hi"}, "hi", std::nullopt},
        RunCase{"exit3", {"sh", "-c", "echo bad; exit 3"}, "bad\n", "exit status 3"},
        RunCase{"interleaved", {"sh", "-c", "echo a; echo b >&2; echo c"}, "a\nb\nc\n", std::nullopt},
        RunCase{"killed", {"sh", "-c", "kill -9 $$"}, "", "signal: killed"},
        RunCase{"stdinIsNull", {"sh", "-c", "cat; echo done"}, "done\n", std::nullopt},
        RunCase{"missing", {"nb-no-such-program"}, "",
                "exec: \"nb-no-such-program\": executable file not found in $PATH"},
        RunCase{"notExecutable", {"/dev/null"}, "", "fork/exec /dev/null: Permission denied"}),
    [](const auto& info) { return info.param.name; });

TEST(Process, ChildrenNeverSeeThePanelPassword) {
  setenv("NB_PASS", "s3cret", 1);
  // NB_PASSENGER shares the NB_PASS prefix and must survive the filter, which matches the name
  // only together with its '='.
  setenv("NB_PASSENGER", "kept", 1);
  RunOutcome r = runCapture({"sh", "-c", "echo \"[${NB_PASS-unset}] [$NB_PASSENGER]\""});
  unsetenv("NB_PASS");
  unsetenv("NB_PASSENGER");
  EXPECT_EQ(r.output, "[unset] [kept]\n");
}

TEST(Process, RunsInTheGivenDirectory) {
  EXPECT_EQ(runCapture({"pwd"}, "/tmp").output, "/tmp\n");
}

TEST(Process, StrictStepNamesStepErrorAndOutput) {
  auto r = strictStep("create bridge", {"sh", "-c", "echo RTNETLINK answers: File exists >&2; exit 2"});
  ASSERT_FALSE(r);
  // The step name, the wait status and the captured stderr are joined in that order; a successful
  // step returns its output, here empty.
  EXPECT_EQ(r.error().msg, "create bridge: exit status 2: RTNETLINK answers: File exists\n");
  EXPECT_EQ(strictStep("x", {"true"}).value(), "");
}

}  // namespace
}  // namespace nb
