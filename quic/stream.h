#pragma once
// stream: a bidirectional stream, one receive half and one send half under one stream ID.
//
// The halves do the work; every method forwards to the half that owns it. The stream's own
// part is completion: each half reports its own end to the stream instead of the connection
// (the halves' onStreamCompletedImpl), and the stream tells the connection once, when the
// second half has finished. Both halves share the stream's one flow controller and the
// connection's sender link.
//
// Threads and locks: the public methods are called from application threads, the internal
// ones from the connection's event loop (see the halves). completedMutex guards only the two
// completion flags; the halves report completion with none of their own locks held, and the
// connection is told after completedMutex was released: no lock of the stream is held while
// it runs.
//
// Lifetime: made by newStream and shared (std::shared_ptr) by the streams map and the
// application; the connection may drop the map's reference inside onStreamCompleted, which
// the stream survives. The send half is shared too: frames in flight keep it alive. It may
// outlive this object, and with it the completion callback that refers to this object: that is
// safe because the streams map drops a stream only after both halves completed or after
// closeForShutdown, and a send half that completed or was shut down never reports again.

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
#include "quic/stream_sender.h"

namespace quic {

class stream final : public streamI, public std::enable_shared_from_this<stream> {
 public:
  // Use newStream.
  stream(protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
         std::shared_ptr<flowcontrol::StreamFlowController> flowController);
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  protocol::StreamID StreamID() const override { return receiveStream_.StreamID(); }

  // ReceiveStream: the receive half.
  void CancelRead(StreamErrorCode code) override { receiveStream_.CancelRead(code); }
  IOResult Read(std::span<uint8_t> p) override { return receiveStream_.Read(p); }
  IOResult TryRead(std::span<uint8_t> p) override { return receiveStream_.TryRead(p); }
  Error SetReadDeadline(monotime t) override { return receiveStream_.SetReadDeadline(t); }
  void SetReadReadyCallback(ReadyCallback cb) override {
    receiveStream_.SetReadReadyCallback(std::move(cb));
  }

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
  [[nodiscard]] Error handleStreamFrameBatched(wire::StreamFramePtr f) override {
    return receiveStream_.handleStreamFrameBatched(std::move(f));
  }
  void wakeReader() override { receiveStream_.wakeReader(); }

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

  // Before the halves: they may report completion until they are destroyed.
  std::mutex completedMutex;
  const std::shared_ptr<streamSenderLink> sender;  // the connection
  bool receiveStreamCompleted = false;
  bool sendStreamCompleted = false;

  receiveStream receiveStream_;
  const std::shared_ptr<sendStream> sendStream_;  // shared: frames in flight hold it
};

// A bidirectional stream whose halves share flowController.
std::shared_ptr<stream> newStream(
    protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
    std::shared_ptr<flowcontrol::StreamFlowController> flowController);

}  // namespace quic
