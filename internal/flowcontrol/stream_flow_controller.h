#pragma once
// The flow controller of one stream (see interface.h for the contract).

#include <functional>
#include <utility>

#include "internal/flowcontrol/base_flow_controller.h"
#include "internal/flowcontrol/interface.h"

namespace quic::flowcontrol {

// Owned by its stream; `connection` is owned by the connection, which outlives the stream.
//
// Threads and locks: the send side belongs to the connection's event loop. The receive side is
// guarded by the base's mutex, shared between the application's reading thread (AddBytesRead,
// Abandon) and the event loop (UpdateHighestReceived, GetWindowUpdate). Lock order: this
// mutex, then the connection controller's. GetWindowUpdate calls the connection's
// EnsureMinimumWindowSize with this mutex held; AddBytesRead, Abandon and UpdateHighestReceived
// release it before they call the connection controller, and queueWindowUpdate is called with
// no mutex held.
class streamFlowController final : public StreamFlowController, baseFlowController {
 public:
  streamFlowController(protocol::StreamID streamID, connectionFlowControllerI& connection,
                       protocol::ByteCount receiveWindow, protocol::ByteCount maxReceiveWindow,
                       protocol::ByteCount initialSendWindow,
                       std::function<void(protocol::StreamID)> queueWindowUpdate,
                       const utils::RTTStats& rttStats, utils::Logger logger, Clock clock);

  void Abandon() override;
  void AddBytesRead(protocol::ByteCount n) override;
  void AddBytesSent(protocol::ByteCount n) override;
  protocol::ByteCount GetWindowUpdate() override;
  std::pair<bool, protocol::ByteCount> IsNewlyBlocked() override {
    return baseFlowController::IsNewlyBlocked();
  }
  protocol::ByteCount SendWindowSize() const override;
  [[nodiscard]] Error UpdateHighestReceived(protocol::ByteCount offset, bool final) override;
  void UpdateSendWindow(protocol::ByteCount offset) override {
    baseFlowController::UpdateSendWindow(offset);
  }

 private:
  protocol::StreamID streamID;
  // Called with streamID. Kept as the connection's callback rather than a bound copy, so that
  // making a stream costs no extra closure.
  std::function<void(protocol::StreamID)> queueWindowUpdate;
  connectionFlowControllerI& connection;
  bool receivedFinalOffset = false;  // guarded by mutex
};

}  // namespace quic::flowcontrol
