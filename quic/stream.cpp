#include "quic/stream.h"

namespace quic {

stream::stream(protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
               std::shared_ptr<flowcontrol::StreamFlowController> flowController)
    : sender(sender),
      receiveStream_(streamID, sender, flowController,
                     [this] { completed(receiveStreamCompleted); }),
      sendStream_(std::make_shared<sendStream>(streamID, sender, std::move(flowController),
                                               [this] { completed(sendStreamCompleted); })) {}

Error stream::SetDeadline(monotime t) {
  (void)SetReadDeadline(t);
  (void)SetWriteDeadline(t);
  return nullptr;
}

void stream::closeForShutdown(Error err) {
  sendStream_->closeForShutdown(err);
  receiveStream_.closeForShutdown(err);
}

void stream::completed(bool& half) {
  // The connection deletes the stream from its map when told; that may drop the last
  // reference (the frame handler that reports the send half's end holds only that half), so
  // the stream keeps itself alive until the mutex below is released.
  const std::shared_ptr<stream> self = weak_from_this().lock();
  bool both;
  {
    // The flags change under the lock, so of two halves finishing on two threads at once
    // exactly one sees both set.
    std::lock_guard lock(completedMutex);
    if (half) return;  // a half finishes once; a repeated report must not tell the connection
    half = true;
    both = receiveStreamCompleted && sendStreamCompleted;
  }
  if (both) sender->onStreamCompleted(StreamID());  // unlocked
}

std::shared_ptr<stream> newStream(
    protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
    std::shared_ptr<flowcontrol::StreamFlowController> flowController) {
  return std::make_shared<stream>(streamID, std::move(sender), std::move(flowController));
}

}  // namespace quic
