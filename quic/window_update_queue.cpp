#include "quic/window_update_queue.h"

#include <algorithm>

namespace quic {

void windowUpdateQueue::AddStream(protocol::StreamID id) {
  std::lock_guard lock(mutex);
  // Few streams wait for an update at a time: a scan beats a node per entry.
  if (std::find(queue.begin(), queue.end(), id) == queue.end()) queue.push_back(id);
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
