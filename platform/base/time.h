#pragma once
// Time vocabulary. Protocol time is monotonic; a default-constructed `monotime` (the clock's
// epoch) means "not set". Durations are nanoseconds. Functions that decide on time take `now`
// as an argument so that tests can drive them without sleeping.

#include <chrono>
#include <string>

namespace platform::base {

using monoclock = std::chrono::steady_clock;
using monotime = monoclock::time_point;
using std::chrono::nanoseconds;

inline monotime Now() { return monoclock::now(); }
inline bool IsZero(monotime t) { return t == monotime{}; }

// The largest duration; also "infinite" where a duration has no bound.
inline constexpr nanoseconds InfDuration = nanoseconds::max();

// The compact duration text used in log lines and error texts: "0s", "500ns", "1.5µs",
// "25ms", "16.383s", "1m30s", "1h0m0s"; negative durations start with "-".
std::string FormatDuration(nanoseconds d);

}  // namespace platform::base

namespace quic {
using platform::base::FormatDuration;
using platform::base::InfDuration;
using platform::base::IsZero;
using platform::base::monotime;
}  // namespace quic
