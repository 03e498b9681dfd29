/*
 * Builds audit log lines by hand as compact JSON. appendJsonString escapes each string, appendInt
 * writes the optional exit code, and formatTimestamp turns an instant and a UTC offset into RFC
 * 3339 text, using civilFromDays for the calendar date. localTimestampNow feeds it the current
 * clock and the local zone's offset.
 */
#include "audit_line.h"

#include <ctime>

#include "utf8.h"

namespace nbshim {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

void appendInt(std::string& out, long long v) {
  char buf[24];
  int n = 0;
  // Negating in unsigned arithmetic gives the magnitude even for the lowest long long, whose
  // signed negation would overflow.
  unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out += '-';
  while (n > 0) out += buf[--n];
}

// Writes exactly width digits, keeping the lowest ones with leading zeros. For example, 7 with
// width 2 gives "07".
void appendPadded(std::string& out, long v, int width) {
  char buf[16];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Proleptic Gregorian date of a day count since 1970-01-01.
void civilFromDays(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the epoch to 0000-03-01, so each 400-year era starts in March and the leap day falls at
  // the end of a year.
  days += 719468;
  // Floor division makes negative day counts fall into the earlier era.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March: mp 0..9 are March..December and 10..11 are January and February
  // of the following year, which is why the year gets +1 below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decodeRune(s.substr(i), cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      appendUnicodeEscape(out, static_cast<unsigned>(cp));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

std::string encodeAuditLine(const AuditEntry& e) {
  std::string line;
  line.reserve(96 + e.cmd.size() + e.reason.size());
  line += "{\"ts\":";
  appendJsonString(line, e.ts);
  line += ",\"cmd\":";
  appendJsonString(line, e.cmd);
  line += ",\"args\":[";
  for (std::size_t i = 0; i < e.args.size(); ++i) {
    if (i > 0) line += ',';
    appendJsonString(line, e.args[i]);
  }
  line += "],\"result\":";
  appendJsonString(line, e.result);
  line += ",\"reason\":";
  appendJsonString(line, e.reason);
  if (e.exit != 0) {
    line += ",\"exit\":";
    appendInt(line, e.exit);
  }
  line += "}\n";
  return line;
}

std::string formatTimestamp(std::int64_t unixSec, long nsec, long offsetSec) {
  const std::int64_t local = unixSec + offsetSec;
  std::int64_t days = local / 86400;
  // Division truncates toward zero, so negative local times are moved into the previous day. For
  // offset -12600 at epoch 0: days 0 and secOfDay -12600 become -1 and 73800, which is 20:30.
  std::int64_t secOfDay = local % 86400;
  if (secOfDay < 0) {
    secOfDay += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);

  std::string out;
  out.reserve(35);
  appendPadded(out, static_cast<long>(year), 4);
  out += '-';
  appendPadded(out, month, 2);
  out += '-';
  appendPadded(out, day, 2);
  out += 'T';
  appendPadded(out, static_cast<long>(secOfDay / 3600), 2);
  out += ':';
  appendPadded(out, static_cast<long>(secOfDay / 60 % 60), 2);
  out += ':';
  appendPadded(out, static_cast<long>(secOfDay % 60), 2);
  if (nsec != 0) {
    std::string frac;
    appendPadded(frac, nsec, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offsetSec == 0) {
    out += 'Z';
  } else {
    // Seconds of an offset (old local mean times) are not representable and
    // are cut off.
    long minutes = offsetSec / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    appendPadded(out, minutes / 60, 2);
    out += ':';
    appendPadded(out, minutes % 60, 2);
  }
  return out;
}

std::string localTimestampNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  return formatTimestamp(now.tv_sec, now.tv_nsec, local.tm_gmtoff);
}

}  // namespace nbshim
