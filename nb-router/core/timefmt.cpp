/*
 * Formats a timespec as RFC 3339 text. It breaks the seconds into calendar fields in UTC or the
 * local zone, appends the nanoseconds with trailing zeros removed, then adds the zone offset.
 */
#include "timefmt.h"

#include <cstdio>
#include <cstdlib>

namespace nb {

std::string formatRFC3339Nano(const timespec& t, bool utc) {
  struct tm tm {};
  if (utc) {
    gmtime_r(&t.tv_sec, &tm);
  } else {
    localtime_r(&t.tv_sec, &tm);
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (t.tv_nsec != 0) {
    // Nine zero-padded digits are written first and the trailing zeros trimmed afterwards: 1000 ns
    // gives .000001, and 500000000 gives .5.
    std::snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(t.tv_nsec));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  // tm_gmtoff is seconds east of UTC, and it is ignored in UTC mode.
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // Seconds become minutes, which are then split into hours and minutes: -12600 s becomes 210
    // minutes, printed as -03:30.
    off = std::labs(off) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
    out += buf;
  }
  return out;
}

static timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

std::string nowLocalRFC3339() { return formatRFC3339Nano(now(), false); }
std::string nowUTCRFC3339() { return formatRFC3339Nano(now(), true); }

}  // namespace nb
