#pragma once
// The HTTP date form (RFC 9110 section 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate),
// always in UTC with one-second resolution.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::http {

// The IMF-fixdate text of t, truncated to the second (earlier times round down, so a time
// before the epoch stays in its second). Years outside 0000-9999 are clamped to that range.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// Parses an HTTP date in any of the three forms a recipient must accept: IMF-fixdate, the
// obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 70-99 are 19xx,
// 00-69 are 20xx) and the asctime form ("Sun Nov  6 08:49:37 1994"). Names of days and months
// are case-sensitive as the grammar has them; the weekday is checked for being a day name but
// not against the date. Leading or trailing whitespace, other zones and out-of-range fields
// fail with "http: invalid date %q".
base::Result<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s);

}  // namespace platform::http
