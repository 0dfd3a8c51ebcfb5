/*
 * Formats times as HTTP dates and parses the three accepted forms. Parsing tries each form in turn
 * with a fresh scanner over the whole text, and a form counts only if it consumes everything. The
 * fields found then go to assemble(), which checks their ranges and builds the time. A text that
 * fits a form but has a bad field fails there, without trying the other forms.
 */
#include "platform/http/date.h"

#include <array>

#include <fmt/format.h>

#include "platform/http/quote.h"

namespace platform::http {

namespace {

using namespace std::chrono;

// Sunday comes first because FormatHTTPDate indexes this table with weekday::c_encoding(), where
// Sunday is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the date text; every step fails (returns false) on a mismatch.
struct scanner {
  std::string_view s;

  // The text is consumed only on a match, so a failed call can be followed by another try at the
  // same place, as oneOf does.
  bool lit(std::string_view want) {
    if (s.substr(0, want.size()) != want) return false;
    s.remove_prefix(want.size());
    return true;
  }
  // Exactly n ASCII digits.
  bool digits(size_t n, int& v) {
    // On failure s is unchanged, but v may already be overwritten.
    if (s.size() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
  }
  template <size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& idx) {
    for (size_t i = 0; i < N; i++) {
      if (lit(names[i])) {
        idx = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool clock(int& h, int& m, int& sec) {
    return digits(2, h) && lit(":") && digits(2, m) && lit(":") && digits(2, sec);
  }
};

base::Result<sys_seconds> assemble(int y, int mon, int d, int h, int m, int sec,
                                   std::string_view text) {
  // The fields come from unsigned digits and table indexes, so none is negative and only upper
  // limits need checking. ymd.ok() refuses days the month lacks, such as 31 February.
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon)), day(static_cast<unsigned>(d))};
  // Second 60 is a leap second in the grammar; it is taken as the next second.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) {
    return base::Errorf("http: invalid date {}", Quote(text));
  }
  // Plain addition carries over: 23:59:60 on 31 December 2016 becomes midnight on 1 January 2017.
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(sec);
}

}  // namespace

std::string FormatHTTPDate(system_clock::time_point t) {
  constexpr auto kMin = sys_days(year(0) / January / 1);
  constexpr auto kMax =
      sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59);
  // Flooring, unlike a cast, rounds -1ms down to -1s. It also comes before the clamping so that
  // the bounds are compared in seconds; 64-bit nanoseconds could not hold the years 0 and 9999.
  sys_seconds s = floor<seconds>(t);
  if (s < kMin) s = kMin;
  if (s > kMax) s = kMax;
  sys_days d = floor<days>(s);
  year_month_day ymd(d);
  // d is the floored day, so the remainder is never negative: -1s gives day -1 and 23:59:59.
  hh_mm_ss tod(s - d);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(d).c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

base::Result<sys_seconds> ParseHTTPDate(std::string_view text) {
  // The attempts share these variables. Values left by a failed attempt do no harm, because a form
  // that matches has set every field that it passes on.
  int wd = 0, d = 0, mon = 0, y = 0, h = 0, m = 0, sec = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    scanner c{text};
    if (c.oneOf(kDays, wd) && c.lit(", ") && c.digits(2, d) && c.lit(" ") &&
        c.oneOf(kMonths, mon) && c.lit(" ") && c.digits(4, y) && c.lit(" ") && c.clock(h, m, sec) &&
        c.lit(" GMT") && c.s.empty()) {
      return assemble(y, mon + 1, d, h, m, sec, text);
    }
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    scanner c{text};
    // "Sunday" also begins with "Sun", so the first form gets past the name and then fails at the
    // comma; the long names are needed here.
    if (c.oneOf(kLongDays, wd) && c.lit(", ") && c.digits(2, d) && c.lit("-") &&
        c.oneOf(kMonths, mon) && c.lit("-") && c.digits(2, y) && c.lit(" ") && c.clock(h, m, sec) &&
        c.lit(" GMT") && c.s.empty()) {
      // 94 becomes 1994 and 21 becomes 2021.
      return assemble(y < 70 ? 2000 + y : 1900 + y, mon + 1, d, h, m, sec, text);
    }
  }
  // asctime: "Sun Nov  6 08:49:37 1994" (the day is two digits or a space and one digit)
  {
    scanner c{text};
    // After the space that follows the month, a second space means a one-digit day; otherwise two
    // digits are required. "Nov 6" with a single space therefore fails.
    if (c.oneOf(kDays, wd) && c.lit(" ") && c.oneOf(kMonths, mon) && c.lit(" ") &&
        (c.lit(" ") ? c.digits(1, d) : c.digits(2, d)) && c.lit(" ") && c.clock(h, m, sec) &&
        c.lit(" ") && c.digits(4, y) && c.s.empty()) {
      return assemble(y, mon + 1, d, h, m, sec, text);
    }
  }
  return base::Errorf("http: invalid date {}", Quote(text));
}

}  // namespace platform::http
