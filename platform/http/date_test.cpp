#include "platform/http/date.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using namespace std::chrono;

TEST(HTTPDate, FormatKnownAnswers) {
  const std::pair<sys_seconds, std::string_view> cases[] = {
      // The example of RFC 9110 section 5.6.7.
      {sys_days(1994y / November / 6) + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {sys_seconds(0s), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {sys_days(2000y / February / 29) + 23h + 59min + 59s, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {sys_days(2038y / January / 19) + 3h + 14min + 8s, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {sys_days(1969y / December / 31) + 23h, "Wed, 31 Dec 1969 23:00:00 GMT"},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(FormatHTTPDate(t), want);
  }
  // Sub-second parts are cut, also before the epoch (the time stays in its second).
  EXPECT_EQ(FormatHTTPDate(system_clock::time_point(1500ms)), "Thu, 01 Jan 1970 00:00:01 GMT");
  EXPECT_EQ(FormatHTTPDate(system_clock::time_point(-1ms)), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HTTPDate, ParseAllThreeForms) {
  const sys_seconds want = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  for (std::string_view s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t.ok()) << s << ": " << t.error().message();
    EXPECT_EQ(*t, want) << s;
  }
  EXPECT_EQ(*ParseHTTPDate("Thu, 01 Jan 1970 00:00:00 GMT"), sys_seconds(0s));
  EXPECT_EQ(*ParseHTTPDate("Friday, 01-Jan-21 00:00:00 GMT"), sys_days(2021y / January / 1));
  EXPECT_EQ(*ParseHTTPDate("Wed Dec 31 23:59:59 1969"), sys_seconds(-1s));
  // Round trip over a range of times.
  for (int64_t t = -86400 * 400; t < 86400LL * 365 * 80; t += 86400 * 37 + 3671) {
    sys_seconds s{seconds(t)};
    EXPECT_EQ(*ParseHTTPDate(FormatHTTPDate(s)), s) << t;
  }
}

TEST(HTTPDate, ParseRejects) {
  for (std::string_view bad : {
           "",
           "Sun, 06 Nov 1994 08:49:37 UTC",   // only GMT
           "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing space
           " Sun, 06 Nov 1994 08:49:37 GMT",
           "sun, 06 Nov 1994 08:49:37 GMT",  // names are case-sensitive
           "Sun, 6 Nov 1994 08:49:37 GMT",   // two-digit day
           "Sun, 31 Feb 1994 08:49:37 GMT",  // no such day
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Foo 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994",  // asctime pads the day with a space
           "1994-11-06T08:49:37Z",
       }) {
    auto t = ParseHTTPDate(bad);
    EXPECT_FALSE(t.ok()) << bad;
  }
  EXPECT_EQ(ParseHTTPDate("x\n").error().message(), "http: invalid date \"x\\n\"");
  // A leap second is the grammar's; it is taken as the next second.
  EXPECT_EQ(*ParseHTTPDate("Sat, 31 Dec 2016 23:59:60 GMT"), sys_days(2017y / January / 1));
}

}  // namespace
}  // namespace platform::http
