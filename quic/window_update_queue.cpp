#include "quic/window_update_queue.h"

namespace quic {

void windowUpdateQueue::AddStream(protocol::StreamID id) {
  std::lock_guard lock(mutex);
  queue.insert(id);
}

void windowUpdateQueue::AddConnection() {
  std::lock_guard lock(mutex);
  queuedConn = true;
}

void windowUpdateQueue::QueueAll() {
  std::lock_guard lock(mutex);
  if (queuedConn) {
    callback(wire::MaxDataFrame{.MaximumData = connFlowController.GetWindowUpdate()});
    queuedConn = false;
  }
  for (protocol::StreamID id : queue) {
    auto str = streamGetter_.GetOrOpenReceiveStream(id);
    // A stream that is gone, or cannot be opened, needs no update.
    if (!str.ok() || *str == nullptr) continue;
    if (protocol::ByteCount offset = (*str)->getWindowUpdate(); offset != 0) {
      callback(wire::MaxStreamDataFrame{.StreamID = id, .MaximumStreamData = offset});
    }
  }
  queue.clear();
}

}  // namespace quic
