// RFC 3339 times with up to nine fraction digits, trailing zeros dropped, no
// fraction when it is zero, "Z" for a zero offset, else the local offset.
#pragma once

#include <ctime>
#include <string>

namespace nb {

std::string formatRFC3339Nano(const timespec& t, bool utc);

// The current time in the daemon's local zone and in UTC.
std::string nowLocalRFC3339();
std::string nowUTCRFC3339();

}  // namespace nb
