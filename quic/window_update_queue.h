#pragma once
// windowUpdateQueue: the flow-control windows that have grown enough to be announced, turned
// into MAX_DATA and MAX_STREAM_DATA frames for the framer's control queue when the connection
// prepares to send.
//
// Threads: AddStream and AddConnection come from any thread (the flow controllers' callbacks,
// which run on the threads that read stream data); QueueAll from the event loop. `mutex` is held
// while QueueAll asks the streams map, the streams and the flow controllers for the new limits
// and hands the frames on; none of them calls back into this queue.

#include <functional>
#include <mutex>
#include <vector>

#include "internal/flowcontrol/interface.h"
#include "internal/protocol/protocol.h"
#include "internal/wire/frame.h"
#include "quic/streams_map.h"

namespace quic {

class windowUpdateQueue {
 public:
  // streamGetter and connFlowController must outlive the queue; callback receives each frame
  // (the connection queues it on the framer).
  windowUpdateQueue(streamGetter& streamGetter,
                    flowcontrol::ConnectionFlowController& connFlowController,
                    std::function<void(wire::Frame)> callback)
      : streamGetter_(streamGetter),
        connFlowController(connFlowController),
        callback(std::move(callback)) {}

  // The receive window of stream id should be announced.
  void AddStream(protocol::StreamID id);
  // The connection's receive window should be announced.
  void AddConnection();
  // Queues MAX_DATA (when the connection was added) and a MAX_STREAM_DATA for every added stream
  // that still exists and has an update due; forgets all of them.
  void QueueAll();

 private:
  std::mutex mutex;
  std::vector<protocol::StreamID> queue;  // each at most once; the storage is reused
  bool queuedConn = false;
  streamGetter& streamGetter_;
  flowcontrol::ConnectionFlowController& connFlowController;
  std::function<void(wire::Frame)> callback;
};

}  // namespace quic
