/*
 * Checks the command-line parser directly, without root or any mounts: accepted lines are compared
 * field by field against the expected plan, and rejected lines against the exact error message.
 * Most tests are tables of cases run through one loop, so a new case needs only a row. The
 * capability numbers come from the kernel header, so the expected vectors follow the numbering of
 * the build's headers.
 */
#include "plan.h"

#include <gtest/gtest.h>
#include <linux/capability.h>

#include <string>
#include <vector>

namespace nb {
namespace {

using Args = std::vector<std::string>;

// Lets each case pass a vector where parseCommandLine takes a span.
Result<LaunchPlan> parse(const Args& args) { return parseCommandLine(args); }

// Expects the parsed plan to keep the capability order and the bind order exactly as written in
// the daemon's line.
TEST(NbExecPlanTest, ReadsTheDaemonsCommandLine) {
  // The start command line of an ordinary package, as the daemon builds it.
  const Args args = {"--rootfs", "/d/apps/demo/merged",
                     "--uid",    "1001",
                     "--cap",    "CHOWN,DAC_OVERRIDE,NET_ADMIN,SYS_ADMIN",
                     "--bind",   "/d/apps/demo/data:/data",
                     "--bind",   "/d/apps/demo/dev:/dev",
                     "--bind",   "/proc:/proc",
                     "--",       "/scripts/start.sh"};
  auto plan = parse(args);
  ASSERT_TRUE(plan) << plan.error().msg;
  EXPECT_EQ(plan->rootfs, "/d/apps/demo/merged");
  EXPECT_EQ(plan->uid, 1001u);
  // The numbers stay in the order the names were given, not sorted.
  EXPECT_EQ(plan->caps, (std::vector<int>{CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_NET_ADMIN, CAP_SYS_ADMIN}));
  ASSERT_EQ(plan->binds.size(), 3u);
  EXPECT_EQ(plan->binds[0].host, "/d/apps/demo/data");
  EXPECT_EQ(plan->binds[0].sandbox, "/data");
  // Index 2 is the third --bind, so binds are kept in command-line order.
  EXPECT_EQ(plan->binds[2].host, "/proc");
  EXPECT_EQ(plan->command, (Args{"/scripts/start.sh"}));
}

// Each row gives the arguments, the capabilities expected and the command expected; rootfs and uid
// are not checked here.
TEST(NbExecPlanTest, ValidVariants) {
  struct Case {
    Args args;
    std::vector<int> caps;
    Args command;
  } cases[] = {
      // No --cap at all (the debug terminal): no capabilities.
      {{"--rootfs", "/r", "--uid", "0", "--", "/bin/sh", "-c", "exec /bin/sh -i"},
       {},
       {"/bin/sh", "-c", "exec /bin/sh -i"}},
      // Repeated --cap adds up; a name given twice counts once; letter case is free.
      {{"--cap", "kill", "--rootfs", "/r", "--cap", "KILL,Net_Raw", "--uid", "7", "--", "x"},
       {CAP_KILL, CAP_NET_RAW},
       {"x"}},
      // Everything after "--" belongs to the program, options included.
      {{"--rootfs", "/r", "--uid", "1", "--", "/bin/echo", "--uid", "--"}, {}, {"/bin/echo", "--uid", "--"}},
  };
  // ASSERT_TRUE stops at the first row that fails to parse and prints the parser's message.
  for (const Case& c : cases) {
    auto plan = parse(c.args);
    ASSERT_TRUE(plan) << plan.error().msg;
    EXPECT_EQ(plan->caps, c.caps);
    EXPECT_EQ(plan->command, c.command);
  }
}

// Each row names one fault; the with helper appends "--" and a program so that the fault under
// test, rather than a missing command, is what gets reported.
TEST(NbExecPlanTest, BadCommandLinesFailWithOneClearMessage) {
  const Args tail = {"--", "/bin/true"};
  // Takes head by value so each call builds its own copy with the tail added.
  auto with = [&](Args head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    Args args;
    std::string msg;
  } cases[] = {
      {with({"--uid", "1"}), "missing --rootfs"},
      {with({"--rootfs", "/r"}), "missing --uid"},
      {{"--rootfs", "/r", "--uid", "1"}, "missing \"--\" and the program to run"},
      {{"--rootfs", "/r", "--uid", "1", "--"}, "missing the program after \"--\""},
      {{"--rootfs", "/r", "--uid", "1", "--", ""}, "missing the program after \"--\""},
      {with({"--rootfs", "/r", "--uid", "1", "--root", "/x"}), "unknown option \"--root\""},
      {with({"--rootfs", "/r", "--uid", "1", "/bin/true"}),
       "unexpected argument \"/bin/true\" (the program goes after \"--\")"},
      {{"--rootfs", "/r", "--uid"}, "--uid needs a value"},
      {with({"--rootfs", "/r", "--uid"}), "--uid needs a value"},
      {with({"--rootfs", "", "--uid", "1"}), "--rootfs is empty"},
      {with({"--rootfs", "/r", "--rootfs", "/s", "--uid", "1"}), "--rootfs given twice"},
      {with({"--rootfs", "/r", "--uid", "1", "--uid", "2"}), "--uid given twice"},
      {with({"--rootfs", "/r", "--uid", "app"}), "--uid \"app\" is not a number"},
      {with({"--rootfs", "/r", "--uid", "-1"}), "--uid \"-1\" is not a number"},
      {with({"--rootfs", "/r", "--uid", "+5"}), "--uid \"+5\" is not a number"},
      {with({"--rootfs", "/r", "--uid", ""}), "--uid \"\" is not a number"},
      {with({"--rootfs", "/r", "--uid", "4294967295"}), "--uid \"4294967295\" is out of range"},
      {with({"--rootfs", "/r", "--uid", "99999999999999999999"}),
       "--uid \"99999999999999999999\" is out of range"},
      {with({"--rootfs", "/r", "--uid", "1", "--cap", "CHOWN,BOGUS"}), "unknown capability \"BOGUS\""},
      // The contract's names come without the prefix; numbers are not names.
      {with({"--rootfs", "/r", "--uid", "1", "--cap", "CAP_CHOWN"}), "unknown capability \"CAP_CHOWN\""},
      {with({"--rootfs", "/r", "--uid", "1", "--cap", "12"}), "unknown capability \"12\""},
      {with({"--rootfs", "/r", "--uid", "1", "--cap", "CHOWN KILL"}), "unknown capability \"CHOWN KILL\""},
      {with({"--rootfs", "/r", "--uid", "1", "--cap", "CHOWN,,KILL"}),
       "--cap \"CHOWN,,KILL\" has an empty name"},
      {with({"--rootfs", "/r", "--uid", "1", "--cap", ""}), "--cap \"\" has an empty name"},
      {with({"--rootfs", "/r", "--uid", "1", "--bind", "/srv/data"}),
       "--bind \"/srv/data\": expected HOST:SANDBOX"},
      {with({"--rootfs", "/r", "--uid", "1", "--bind", "/srv/data:data"}),
       "--bind \"/srv/data:data\": sandbox path must be absolute"},
      {with({"--rootfs", "/r", "--uid", "1", "--bind", ":/data"}), "--bind \":/data\": empty host path"},
      {with({"--rootfs", "/r", "--uid", "1", "--bind", "/a:/b:/c"}),
       "--bind \"/a:/b:/c\": ambiguous, more than one \":/\""},
      {with({"--rootfs", "/r", "--uid", "1", "--bind", "/a:/"}),
       "--bind \"/a:/\": sandbox path must not be the root"},
      {with({"--rootfs", "/r", "--uid", "1", "--bind", "/a:/./"}),
       "--bind \"/a:/./\": sandbox path must not be the root"},
      {with({"--rootfs", "/r", "--uid", "1", "--bind", "/a:/data/../etc"}),
       "--bind \"/a:/data/../etc\": sandbox path must not contain \"..\""},
  };
  // The expected message is also printed when a row unexpectedly parses, so the failing row can be
  // found; the message must then match exactly, letter for letter.
  for (const Case& c : cases) {
    auto plan = parse(c.args);
    ASSERT_FALSE(plan) << c.msg;
    EXPECT_EQ(plan.error().msg, c.msg);
  }
}

// Calls parseBind alone; the rows show colons inside host and sandbox paths and a relative host
// path all surviving the split unchanged.
TEST(NbExecPlanTest, BindSplitsAtTheSeparatorEvenWithColonsInIds) {
  // Ids may hold ':' but never '/', so only ":/" separates.
  struct Case {
    std::string text, host, sandbox;
  } cases[] = {
      {"/d/apps/a:b/data:/data", "/d/apps/a:b/data", "/data"},
      {"/d/apps/a:b/v1:/a:b/.pkg", "/d/apps/a:b/v1", "/a:b/.pkg"},
      {"rel/dir:/x", "rel/dir", "/x"},
  };
  // Host and sandbox are compared separately so a wrong split shows which side took the colon.
  for (const Case& c : cases) {
    auto bind = parseBind(c.text);
    ASSERT_TRUE(bind) << bind.error().msg;
    EXPECT_EQ(bind->host, c.host);
    EXPECT_EQ(bind->sandbox, c.sandbox);
  }
}

}  // namespace
}  // namespace nb
