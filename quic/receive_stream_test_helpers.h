#pragma once
// Pieces shared by the receive stream's tests: a sender that records what the stream asks of
// the connection, pooled STREAM frames carrying known bytes, real flow controllers, and the
// check that every pooled frame came back.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "internal/flowcontrol/interface.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/stream_frame.h"
#include "quic/receive_stream.h"
#include "quic/stream_interfaces.h"

namespace quic::testing {

using protocol::ByteCount;

// Thread-safe, like the connection's implementation.
class fakeSender : public streamSender {
 public:
  void onHasStreamData(protocol::StreamID) override {}
  void onStreamCompleted(protocol::StreamID id) override {
    std::lock_guard lock(mu);
    completed.push_back(id);
  }
  void queueControlFrame(wire::Frame f) override {
    std::lock_guard lock(mu);
    if (auto* ss = std::get_if<wire::StopSendingFrame>(&f)) {
      stopSending.push_back(*ss);
    } else {
      otherFrames++;
    }
  }

  size_t completions() {
    std::lock_guard lock(mu);
    return completed.size();
  }
  std::vector<wire::StopSendingFrame> stopSendingFrames() {
    std::lock_guard lock(mu);
    return stopSending;
  }

 private:
  std::mutex mu;
  std::vector<protocol::StreamID> completed;
  std::vector<wire::StopSendingFrame> stopSending;
  int otherFrames = 0;
};

// Byte i of every test stream.
inline uint8_t streamByte(ByteCount i) { return uint8_t(i % 251); }

// A pooled STREAM frame with the stream's bytes [offset, offset + len).
inline wire::StreamFramePtr streamFrame(protocol::StreamID id, ByteCount offset, ByteCount len,
                                        bool fin = false) {
  wire::StreamFramePtr f = wire::GetStreamFrame();
  f->StreamID = id;
  f->Offset = offset;
  f->Fin = fin;
  f->DataLenPresent = true;
  for (ByteCount i = 0; i < len; i++)
    f->Data.push_back(streamByte(offset + i));
  return f;
}

// The connection's flow controller and stream flow controllers on it, with real windows.
struct flowControllers {
  explicit flowControllers(ByteCount window = 1 << 20, ByteCount connWindow = 1 << 22)
      : window(window) {
    conn =
        flowcontrol::NewConnectionFlowController(connWindow, connWindow, [] {}, nullptr, rtt, {});
  }
  std::unique_ptr<flowcontrol::StreamFlowController> forStream(protocol::StreamID id) {
    return flowcontrol::NewStreamFlowController(
        id, *conn, window, window, 0, [this](protocol::StreamID) { windowUpdates++; }, rtt, {});
  }

  ByteCount window;
  utils::RTTStats rtt;
  std::unique_ptr<flowcontrol::connectionFlowControllerI> conn;
  std::atomic<int> windowUpdates = 0;  // the stream controllers' callback (the reading thread)
};

// Checks that every pooled frame taken since construction was given back by the time check()
// runs (the pool is process-wide: tests of one binary run one after another).
class poolBalance {
 public:
  poolBalance() : before(wire::GetStreamFramePoolStats()) {}
  void check() const { EXPECT_EQ(outstanding(), 0) << "pooled frames not given back"; }
  // Frames taken and not yet given back.
  int64_t outstanding() const {
    wire::StreamFramePoolStats now = wire::GetStreamFramePoolStats();
    return int64_t(now.Gets - before.Gets) - int64_t(now.Puts - before.Puts);
  }

 private:
  wire::StreamFramePoolStats before;
};

}  // namespace quic::testing
