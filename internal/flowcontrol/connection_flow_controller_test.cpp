// The connection controller's own operations: the total received, and Reset after 0-RTT
// rejection.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "internal/flowcontrol/test_helpers.h"

namespace quic::flowcontrol::testing {
namespace {

// Feeds increments one after another into a fresh connection controller and checks the result of
// the last one, including the exact totals in the error text.
TEST(ConnectionFlowController, IncrementHighestReceived) {
  struct Case {
    std::string name;
    ByteCount window;
    std::vector<ByteCount> increments;
    std::string text;  // of the last increment; empty: accepted
  };
  // The first increment of max fills the window exactly and is accepted. Adding 2^63 - 1 to it
  // would overflow, so the total stops at 9223372036854775807, the number in the last text.
  constexpr ByteCount max = protocol::MaxByteCount;
  const Case cases[] = {
      {"up to the window", 1000, {600, 400}, ""},
      {"one byte beyond",
       1000,
       {600, 401},
       "received 1001 bytes for the connection, allowed 1000 bytes"},
      // The total saturates instead of overflowing.
      {"beyond any offset",
       max,
       {max, std::numeric_limits<ByteCount>::max()},
       "received 9223372036854775807 bytes for the connection, allowed 4611686018427387903 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Controllers c(1000, 1000, tc.window, tc.window);
    Error err;
    for (ByteCount inc : tc.increments) {
      // Checks the result of the previous increment, so an early failure stops the test while the
      // last result is left for the checks after the loop.
      ASSERT_FALSE(err);
      err = c.conn->IncrementHighestReceived(inc);
    }
    if (tc.text.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      expectTransportError(err, qerr::FlowControlError, tc.text);
    }
  }
}

// Each case acts on a controller whose send credit is used up, then calls Reset. A stream window
// of 2000 exceeds the connection's 1000 and starts an epoch, which blocks Reset; 500 returns
// before that and leaves it possible.
TEST(ConnectionFlowController, ResetOnlyBeforeReceiving) {
  struct Case {
    std::string name;
    std::function<void(connectionFlowControllerI&)> before;
    bool fails;
  };
  const Case cases[] = {
      {"fresh", [](connectionFlowControllerI&) {}, false},
      {"after data was received",
       [](connectionFlowControllerI& c) { ASSERT_FALSE(c.IncrementHighestReceived(1)); }, true},
      {"after data was read", [](connectionFlowControllerI& c) { c.AddBytesRead(1); }, true},
      // Even a read of nothing starts an auto-tuning epoch.
      {"after an empty read", [](connectionFlowControllerI& c) { c.AddBytesRead(0); }, true},
      {"after a stream window grew",
       [](connectionFlowControllerI& c) { c.EnsureMinimumWindowSize(2000); }, true},
      {"after a smaller stream window",
       [](connectionFlowControllerI& c) { c.EnsureMinimumWindowSize(500); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Controllers c(1000, 1000, 1000, 4000);
    // The send window starts at 0, and a limit of 0 is never reported as blocked. Raising it to
    // 1000 and sending exactly that much makes IsNewlyBlocked record the limit, which Reset must
    // clear.
    c.conn->UpdateSendWindow(1000);
    c.conn->AddBytesSent(1000);
    ASSERT_TRUE(c.conn->IsNewlyBlocked().first);
    tc.before(*c.conn);
    Error err = c.conn->Reset();
    if (tc.fails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "flow controller reset after reading data");
      EXPECT_EQ(As<qerr::TransportError>(err), nullptr);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    // What was sent is forgotten, the limit stays, and it can be reported blocked again.
    EXPECT_EQ(c.conn->SendWindowSize(), 1000);
    EXPECT_FALSE(c.conn->IsNewlyBlocked().first);
    c.conn->AddBytesSent(1000);
    // The limit is 1000 again, so this reports true only because Reset also cleared lastBlockedAt;
    // otherwise the same limit would count as already reported.
    EXPECT_EQ(c.conn->IsNewlyBlocked(), std::make_pair(true, ByteCount(1000)));
  }
}

}  // namespace
}  // namespace quic::flowcontrol::testing
