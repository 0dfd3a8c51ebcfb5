#pragma once
// Pieces shared by the tests of the bidirectional stream and the streams map: a connection
// that records what streams ask of it, real flow controllers, and STREAM frames with data.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/flowcontrol/interface.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/frame.h"
#include "internal/wire/stream_frame.h"
#include "quic/stream_interfaces.h"
#include "quic/stream_sender.h"
#include "quic/streams_map_test_helpers.h"

namespace quic {

// The connection as a stream sender. Thread-safe, like the connection's own.
class fakeConnection final : public streamSender {
 public:
  void onHasStreamData(protocol::StreamID id) override {
    std::lock_guard l(mu);
    hasData.push_back(id);
  }
  void onStreamCompleted(protocol::StreamID id) override {
    std::lock_guard l(mu);
    completed_.push_back(id);
  }
  void queueControlFrame(wire::Frame f) override { controlFrames.push(std::move(f)); }

  std::vector<protocol::StreamID> completed() const {
    std::lock_guard l(mu);
    return completed_;
  }
  // The control frames of type F queued so far.
  template <class F>
  std::vector<F> all() const {
    return controlFrames.all<F>();
  }

 private:
  mutable std::mutex mu;
  std::vector<protocol::StreamID> hasData;
  std::vector<protocol::StreamID> completed_;
  fakeControlFrames controlFrames;
};

// A connection flow controller and stream controllers on it, with generous windows.
struct testFlowControllers {
  static constexpr protocol::ByteCount kWindow = 1 << 16;

  testFlowControllers() {
    conn = flowcontrol::NewConnectionFlowController(1 << 20, 1 << 20, [] {}, nullptr, rtt, {});
    conn->UpdateSendWindow(1 << 20);
  }
  std::shared_ptr<flowcontrol::StreamFlowController> forStream(protocol::StreamID id) {
    return flowcontrol::NewStreamFlowController(id, *conn, kWindow, kWindow, kWindow,
                                                [](protocol::StreamID) {}, rtt, {});
  }

  utils::RTTStats rtt;
  std::unique_ptr<flowcontrol::connectionFlowControllerI> conn;
};

// A pooled STREAM frame carrying data at offset.
inline wire::StreamFramePtr dataFrame(protocol::StreamID id, protocol::ByteCount offset,
                                      std::string_view data, bool fin = false) {
  wire::StreamFramePtr f = wire::GetStreamFrame();
  f->StreamID = id;
  f->Offset = offset;
  f->Fin = fin;
  f->DataLenPresent = true;
  f->Data.assign(data.begin(), data.end());
  return f;
}

}  // namespace quic
