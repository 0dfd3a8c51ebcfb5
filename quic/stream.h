#pragma once
// stream: a bidirectional stream, one receive half and one send half under one stream ID.
//
// The halves do the work; every method forwards to the half that owns it. The stream's own
// part is completion: each half reports its own end to a per-half sender (uniStreamSender),
// and the stream tells the connection once, when the second half has finished. Both halves
// share the stream's one flow controller.
//
// Threads and locks: the public methods are called from application threads, the internal
// ones from the connection's event loop (see the halves). completedMutex guards only the two
// completion flags; the halves report completion with none of their own locks held, so it is
// ordered after theirs, and the connection's onStreamCompleted is called with it held.
//
// Lifetime: made by newStream and shared (std::shared_ptr) by the streams map and the
// application; the connection may drop the map's reference inside onStreamCompleted, which
// the stream survives. The send half is shared too: frames in flight keep it alive. It may outlive
// this object, and with it the per-half sender it holds a reference to: that is safe because
// the streams map drops a stream only after both halves completed or after closeForShutdown,
// and a send half that completed or was shut down never calls its sender again.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "internal/flowcontrol/interface.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/wire/frame.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/base/time.h"
#include "platform/task/context.h"
#include "quic/receive_stream.h"
#include "quic/send_stream.h"
#include "quic/stream_interfaces.h"

namespace quic {

// The sender of one half of a bidirectional stream: the connection's sender, except that the
// half's completion only calls onStreamCompletedImpl (which marks that half). Thread-safe when
// the connection's sender and the callback are.
class uniStreamSender final : public streamSender {
 public:
  uniStreamSender(streamSender& sender, std::function<void()> onStreamCompletedImpl)
      : sender(sender), onStreamCompletedImpl(std::move(onStreamCompletedImpl)) {}

  void onHasStreamData(protocol::StreamID id) override { sender.onHasStreamData(id); }
  // The ID is the stream's own; the callback knows it.
  void onStreamCompleted(protocol::StreamID) override { onStreamCompletedImpl(); }
  void queueControlFrame(wire::Frame f) override { sender.queueControlFrame(std::move(f)); }

 private:
  streamSender& sender;
  const std::function<void()> onStreamCompletedImpl;
};

class stream final : public streamI, public std::enable_shared_from_this<stream> {
 public:
  // Use newStream. sender (the connection) must outlive the stream.
  stream(protocol::StreamID streamID, streamSender& sender,
         std::shared_ptr<flowcontrol::StreamFlowController> flowController);
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  protocol::StreamID StreamID() const override { return receiveStream_.StreamID(); }

  // ReceiveStream: the receive half.
  void CancelRead(StreamErrorCode code) override { receiveStream_.CancelRead(code); }
  IOResult Read(std::span<uint8_t> p) override { return receiveStream_.Read(p); }
  Error SetReadDeadline(monotime t) override { return receiveStream_.SetReadDeadline(t); }

  // SendStream: the send half. Close ends the send direction only; reading goes on.
  void CancelWrite(StreamErrorCode code) override { sendStream_->CancelWrite(code); }
  Error Close() override { return sendStream_->Close(); }
  platform::task::Context Context() override { return sendStream_->Context(); }
  Error SetWriteDeadline(monotime t) override { return sendStream_->SetWriteDeadline(t); }
  IOResult Write(std::span<const uint8_t> p) override { return sendStream_->Write(p); }

  // The read deadline, then the write deadline. Never fails.
  Error SetDeadline(monotime t) override;

  // The connection closes: the send half, then the receive half. Completion is not reported.
  void closeForShutdown(Error err) override;

  // receiveStreamI (event loop).
  ByteCount getWindowUpdate() override { return receiveStream_.getWindowUpdate(); }
  [[nodiscard]] Error handleResetStreamFrame(const wire::ResetStreamFrame& f) override {
    return receiveStream_.handleResetStreamFrame(f);
  }
  [[nodiscard]] Error handleStreamFrame(wire::StreamFramePtr f) override {
    return receiveStream_.handleStreamFrame(std::move(f));
  }

  // sendStreamI (event loop).
  void handleStopSendingFrame(const wire::StopSendingFrame& f) override {
    sendStream_->handleStopSendingFrame(f);
  }
  bool hasData() override { return sendStream_->hasData(); }
  popStreamFrameResult popStreamFrame(ByteCount maxBytes, protocol::VersionNumber v) override {
    return sendStream_->popStreamFrame(maxBytes, v);
  }
  void updateSendWindow(ByteCount limit) override { sendStream_->updateSendWindow(limit); }

 private:
  // A half finished; the second one to finish tells the connection.
  void completed(bool& half);

  // The per-half senders come first: the halves hold references to them.
  uniStreamSender receiveSender;
  uniStreamSender sendSender;
  receiveStream receiveStream_;
  const std::shared_ptr<sendStream> sendStream_;  // shared: frames in flight hold it

  std::mutex completedMutex;
  streamSender& sender;  // the connection
  bool receiveStreamCompleted = false;
  bool sendStreamCompleted = false;
};

// A bidirectional stream whose halves share flowController.
std::shared_ptr<stream> newStream(
    protocol::StreamID streamID, streamSender& sender,
    std::shared_ptr<flowcontrol::StreamFlowController> flowController);

}  // namespace quic
