#pragma once
// Shared pieces of the send-stream tests and benchmark: a stream sender that records what the
// stream asked of its connection, and a send stream on real flow controllers.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/flowcontrol/interface.h"
#include "internal/protocol/protocol.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/frame.h"
#include "quic/send_stream.h"
#include "quic/stream_interfaces.h"

namespace quic::streamtest {

// Records the stream's calls. Thread-safe: streams call it from application threads and from
// the event loop. onData, when set, runs on the caller's thread after the call was recorded,
// without any lock held: a test uses it to act as the event loop at the moment a Write has
// announced its data (the stream's lock is released during the call).
class fakeStreamSender final : public streamSender {
 public:
  void onHasStreamData(protocol::StreamID) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      hasDataCalls++;
      hook = onData;
    }
    if (hook) hook();
    cond.notify_all();
  }
  void onStreamCompleted(protocol::StreamID) override {
    std::lock_guard lock(mu);
    completions++;
  }
  void queueControlFrame(wire::Frame f) override {
    std::lock_guard lock(mu);
    control.push_back(std::move(f));
  }

  int hasData() {
    std::lock_guard lock(mu);
    return hasDataCalls;
  }
  int completed() {
    std::lock_guard lock(mu);
    return completions;
  }
  // The control frames queued so far (taken out).
  std::vector<wire::Frame> takeControl() {
    std::lock_guard lock(mu);
    return std::exchange(control, {});
  }
  void setOnData(std::function<void()> f) {
    std::lock_guard lock(mu);
    onData = std::move(f);
  }

  std::mutex mu;
  std::condition_variable cond;  // notified after each onHasStreamData

 private:
  int hasDataCalls = 0;
  int completions = 0;
  std::vector<wire::Frame> control;
  std::function<void()> onData;
};

// A stream (ID 4) on a stream flow controller and a connection controller, both with a send
// window of sendWindow bytes.
struct sendStreamSetup {
  static constexpr protocol::StreamID id = 4;

  explicit sendStreamSetup(protocol::ByteCount sendWindow) {
    conn = flowcontrol::NewConnectionFlowController(
        1 << 20, 1 << 20, [] {}, nullptr, rtt, utils::Logger{});
    conn->UpdateSendWindow(sendWindow);
    fc = flowcontrol::NewStreamFlowController(
        id, *conn, 1 << 20, 1 << 20, sendWindow, [](protocol::StreamID) {}, rtt, utils::Logger{});
    str = newSendStream(id, newStreamSenderLink(sender), fc);
  }

  utils::RTTStats rtt;
  fakeStreamSender sender;
  std::unique_ptr<flowcontrol::connectionFlowControllerI> conn;
  std::shared_ptr<flowcontrol::StreamFlowController> fc;
  std::shared_ptr<sendStream> str;
};

// Bytes 0, 1, 2, ... (mod 251, so that a misplaced block shows) from offset on.
inline std::vector<uint8_t> pattern(size_t n, size_t offset = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = uint8_t((offset + i) % 251);
  return b;
}

}  // namespace quic::streamtest
