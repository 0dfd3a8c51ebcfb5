#include "quic/stream.h"

namespace quic {

stream::stream(protocol::StreamID streamID, streamSender& sender,
               std::shared_ptr<flowcontrol::StreamFlowController> flowController)
    : receiveSender(sender, [this] { completed(receiveStreamCompleted); }),
      sendSender(sender, [this] { completed(sendStreamCompleted); }),
      receiveStream_(streamID, receiveSender, flowController),
      sendStream_(newSendStream(streamID, sendSender, std::move(flowController))),
      sender(sender) {}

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
  // Held while telling the connection, so that the two halves finishing on two threads at
  // once cannot both see the other's flag set (or both miss it).
  std::lock_guard lock(completedMutex);
  if (half) return;  // a half finishes once; a repeated report must not tell the connection again
  half = true;
  if (receiveStreamCompleted && sendStreamCompleted) sender.onStreamCompleted(StreamID());
}

std::shared_ptr<stream> newStream(
    protocol::StreamID streamID, streamSender& sender,
    std::shared_ptr<flowcontrol::StreamFlowController> flowController) {
  return std::make_shared<stream>(streamID, sender, std::move(flowController));
}

}  // namespace quic
