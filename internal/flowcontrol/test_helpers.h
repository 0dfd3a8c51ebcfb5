#pragma once
// Shared pieces of the flow-control tests: a clock the test moves by hand, RTT statistics with
// one sample, and the check of a transport error.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/flowcontrol/interface.h"
#include "internal/qerr/errors.h"

namespace quic::flowcontrol::testing {

using namespace std::chrono_literals;
using protocol::ByteCount;

inline constexpr ByteCount KiB = 1024;
inline constexpr ByteCount MiB = 1024 * 1024;

// Starts well away from the zero time point, which means "not set".
struct FakeClock {
  monotime now = monotime(std::chrono::hours(1));
  Clock fn() {
    return [this] { return now; };
  }
};

inline utils::RTTStats rttWithSample(std::chrono::nanoseconds rtt) {
  utils::RTTStats s;
  s.UpdateRTT(rtt, 0ns, monotime(std::chrono::hours(1)));
  return s;
}

// err is a local TransportError without frame type, with this code and text.
inline void expectTransportError(const Error& err, qerr::TransportErrorCode code,
                                 const std::string& text) {
  ASSERT_TRUE(err) << "want " << text;
  const auto* te = As<qerr::TransportError>(err);
  ASSERT_NE(te, nullptr) << err.message();
  EXPECT_EQ(te->ErrorCode, code);
  EXPECT_EQ(te->FrameType, 0u);
  EXPECT_FALSE(te->Remote);
  EXPECT_EQ(te->ErrorMessage, text);
}

// A connection controller and one stream controller (ID 4) on it, with a fake clock, RTT
// statistics the test may change, and counters of the window-update callbacks.
struct Controllers {
  static constexpr protocol::StreamID streamID = 4;

  Controllers(ByteCount streamWindow, ByteCount maxStreamWindow, ByteCount connWindow,
              ByteCount maxConnWindow, std::function<bool(ByteCount)> allow = nullptr,
              utils::Logger logger = {}) {
    conn = NewConnectionFlowController(
        connWindow, maxConnWindow, [this] { connUpdates++; }, std::move(allow), rtt, logger,
        clock.fn());
    stream = NewStreamFlowController(
        streamID, *conn, streamWindow, maxStreamWindow, 0,
        [this](protocol::StreamID id) {
          EXPECT_EQ(id, streamID);
          streamUpdates++;
        },
        rtt, logger, clock.fn());
  }
  // The callbacks hold this object's address.
  Controllers(const Controllers&) = delete;
  Controllers& operator=(const Controllers&) = delete;

  FakeClock clock;
  utils::RTTStats rtt;
  int connUpdates = 0;
  int streamUpdates = 0;
  std::unique_ptr<connectionFlowControllerI> conn;
  std::unique_ptr<StreamFlowController> stream;
};

}  // namespace quic::flowcontrol::testing
