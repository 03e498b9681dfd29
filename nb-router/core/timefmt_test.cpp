/*
 * Checks fraction trimming and zone offsets by formatting one fixed instant under several TZ
 * settings, including a half-hour offset.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/timefmt.h"

namespace nb {
namespace {

TEST(Time, FractionDigitsAndZones) {
  struct {
    long nsec;
    bool utc;
    const char* tz;
    const char* want;
  } cases[] = {
      {0, true, "UTC", "2026-12-15T10:32:47Z"},
      {500000000, true, "UTC", "2026-12-15T10:32:47.5Z"},
      {123456789, true, "UTC", "2026-12-15T10:32:47.123456789Z"},
      {1000, true, "UTC", "2026-12-15T10:32:47.000001Z"},
      {120000000, false, "Asia/Shanghai", "2026-12-15T18:32:47.12+08:00"},
      {0, false, "America/St_Johns", "2026-12-15T07:02:47-03:30"},
      {0, false, "UTC", "2026-12-15T10:32:47Z"},
  };
  // TZ is saved and restored so later tests see the process's original zone, and tzset makes
  // localtime_r pick up each change.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    timespec t{1797330767, c.nsec};  // 2026-12-15 10:32:47 UTC
    EXPECT_EQ(formatRFC3339Nano(t, c.utc), c.want) << c.tz;
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace nb
