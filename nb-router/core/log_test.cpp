/*
 * Redirects the process-wide logger into a string stream for each test. The captured text is then
 * matched against regular expressions for the early prefix, the full prefix with file and line,
 * newline handling, and LogWriter's tagging.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

#include "core/log.h"

namespace nb {
namespace {

// Captures what the process-wide logger writes.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override { initEarlyLogger(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)); }
  // Later tests log too: give them standard error back, not this test's stream.
  void TearDown() override { initEarlyLogger(); }
  // Returns the text captured so far and clears the stream for the next check.
  std::string take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  std::ostringstream out_;
};

TEST_F(LogCapture, EarlyLinesCarryDateAndTimeOnly) {
  NB_LOG("warning: early");
  EXPECT_TRUE(std::regex_match(take(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warning: early\n)")));
}

TEST_F(LogCapture, PrefixNamesFileAndLineAndEndsOnce) {
  setLogPrefix();
  // __LINE__ is read on the same line as NB_LOG so the expected line number matches.
  NB_LOG("[nb] panel listening on {}", "x"); int line = __LINE__;
  // A message that already ends in a newline must not get a second one.
  NB_LOG("ends with newline\n");
  std::string want = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:)" + std::to_string(line) +
                     R"(: \[nb\] panel listening on x\n)" + R"(\S+ \S+ log_test\.cpp:\d+: ends with newline\n)";
  EXPECT_TRUE(std::regex_match(take(), std::regex(want)));
}

TEST_F(LogCapture, LogWriterGivesOneEntryPerWrite) {
  setLogPrefix();
  LogWriter w("app:demo");
  EXPECT_EQ(w.write("first\nsecond\n"), 13u);
  EXPECT_EQ(w.write(" \n"), 2u);
  std::string got = take();
  // The second write is the tag, a blank and nothing else.
  std::regex entry(R"(\S+ \S+ log\.cpp:\d+: \[app:demo\] first\nsecond\n\S+ \S+ log\.cpp:\d+: \[app:demo\] \n)");
  EXPECT_TRUE(std::regex_match(got, entry)) << got;
}

TEST_F(LogCapture, MessagesAreNotFormatStrings) {
  setLogPrefix();
  // Braces and percent signs must come out verbatim.
  LogWriter("ttyd:x").write("{} {0} %s");
  EXPECT_NE(take().find("[ttyd:x] {} {0} %s\n"), std::string::npos);
}

}  // namespace
}  // namespace nb
