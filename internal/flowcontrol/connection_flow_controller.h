#pragma once
// The flow controller of one connection (see interface.h for the contract).

#include <functional>
#include <utility>

#include "internal/flowcontrol/base_flow_controller.h"
#include "internal/flowcontrol/interface.h"

namespace quic::flowcontrol {

// Threads and locks: the send side (AddBytesSent, UpdateSendWindow, SendWindowSize,
// IsNewlyBlocked) belongs to the connection's event loop; the receive side is guarded by the
// base's mutex, which is shared between the application threads that read streams and the
// event loop. Lock order: a stream controller's mutex, then this one's (stream controllers call
// EnsureMinimumWindowSize with theirs held); this controller never takes a stream's.
// queueWindowUpdate is called after the mutex is released.
class connectionFlowController final : public connectionFlowControllerI, baseFlowController {
 public:
  connectionFlowController(protocol::ByteCount receiveWindow, protocol::ByteCount maxReceiveWindow,
                           std::function<void()> queueWindowUpdate,
                           std::function<bool(protocol::ByteCount)> allowWindowIncrease,
                           const utils::RTTStats& rttStats, utils::Logger logger, Clock clock);

  void AddBytesRead(protocol::ByteCount n) override;
  void AddBytesSent(protocol::ByteCount n) override { baseFlowController::AddBytesSent(n); }
  void EnsureMinimumWindowSize(protocol::ByteCount size) override;
  protocol::ByteCount GetWindowUpdate() override;
  [[nodiscard]] Error IncrementHighestReceived(protocol::ByteCount increment) override;
  std::pair<bool, protocol::ByteCount> IsNewlyBlocked() override {
    return baseFlowController::IsNewlyBlocked();
  }
  [[nodiscard]] Error Reset() override;
  protocol::ByteCount SendWindowSize() const override { return sendWindowSize(); }
  void UpdateSendWindow(protocol::ByteCount offset) override {
    baseFlowController::UpdateSendWindow(offset);
  }

 private:
  std::function<void()> queueWindowUpdate;
};

}  // namespace quic::flowcontrol
