// The send side of both controllers: remaining credit and blocked reports.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "internal/flowcontrol/test_helpers.h"

namespace quic::flowcontrol::testing {
namespace {

TEST(SendWindow, RemainingCredit) {
  struct Case {
    std::string name;
    ByteCount streamWindow, connWindow, sent;
    ByteCount streamCredit, connCredit;
  };
  const Case cases[] = {
      {"stream is the limit", 1000, 5000, 300, 700, 4700},
      {"connection is the limit", 5000, 1000, 300, 700, 700},
      {"nothing granted", 0, 0, 0, 0, 0},
      // Sent before the peer's transport parameters set lower limits.
      {"more sent than allowed", 1000, 5000, 1200, 0, 3800},
      {"more sent than the connection allows", 5000, 1000, 1200, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Controllers c(1000, 1000, 1000, 1000);
    c.stream->UpdateSendWindow(tc.streamWindow);
    c.conn->UpdateSendWindow(tc.connWindow);
    // Lower limits are ignored.
    c.stream->UpdateSendWindow(tc.streamWindow / 2);
    c.conn->UpdateSendWindow(tc.connWindow / 2);
    c.stream->AddBytesSent(tc.sent);
    EXPECT_EQ(c.stream->SendWindowSize(), tc.streamCredit);
    EXPECT_EQ(c.conn->SendWindowSize(), tc.connCredit);
  }
}

// Each limit is reported once, when it is used up; a limit of 0 never is.
TEST(SendWindow, NewlyBlocked) {
  using Blocked = std::pair<bool, ByteCount>;
  const Blocked no{false, 0};
  for (bool onStream : {true, false}) {
    SCOPED_TRACE(onStream ? "stream" : "connection");
    Controllers c(0, 0, 0, 0);
    auto send = [&](ByteCount n) {
      onStream ? c.stream->AddBytesSent(n) : c.conn->AddBytesSent(n);
    };
    auto raise = [&](ByteCount o) {
      onStream ? c.stream->UpdateSendWindow(o) : c.conn->UpdateSendWindow(o);
    };
    auto blocked = [&] { return onStream ? c.stream->IsNewlyBlocked() : c.conn->IsNewlyBlocked(); };
    // The connection's limit stays out of the way while the stream's is tested.
    if (onStream) c.conn->UpdateSendWindow(protocol::MaxByteCount);

    EXPECT_EQ(blocked(), no);  // limit 0
    raise(1000);
    send(999);
    EXPECT_EQ(blocked(), no);
    send(1);
    EXPECT_EQ(blocked(), Blocked(true, 1000));
    EXPECT_EQ(blocked(), no);
    raise(2000);
    EXPECT_EQ(blocked(), no);
    send(1000);
    EXPECT_EQ(blocked(), Blocked(true, 2000));
  }
}

TEST(SendWindow, StreamReportsOnlyItsOwnLimit) {
  Controllers c(0, 0, 0, 0);
  c.stream->UpdateSendWindow(5000);
  c.conn->UpdateSendWindow(1000);
  c.stream->AddBytesSent(1000);
  EXPECT_EQ(c.stream->SendWindowSize(), 0);
  EXPECT_EQ(c.stream->IsNewlyBlocked(), std::make_pair(false, ByteCount(0)));
  EXPECT_EQ(c.conn->IsNewlyBlocked(), std::make_pair(true, ByteCount(1000)));
}

}  // namespace
}  // namespace quic::flowcontrol::testing
