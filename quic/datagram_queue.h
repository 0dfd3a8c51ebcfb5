#pragma once
// datagramQueue: the DATAGRAM frames of one connection (RFC 9221). Received payloads are
// stored, at most DatagramRcvQueueLen (128) unread ones; further ones are dropped. Outgoing
// frames wait one at a time in a queue of capacity 1 until the packer takes them.
//
// Neither program sends DATAGRAM frames or reads received payloads, so the packer's Peek finds
// nothing; no operation of the queue ever blocks the event loop: storing a payload, Peek and the
// notice that a frame was taken are all non-blocking.
//
// Threads: HandleDatagramFrame, Peek, Pop and CloseWithError run on the event loop; the receive
// side is guarded by `rcvMx` (readers would come from application threads).

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "internal/utils/log.h"
#include "internal/wire/datagram_frame.h"
#include "platform/base/error.h"
#include "platform/task/channel.h"
#include "platform/task/signal.h"

namespace quic {

class datagramQueue {
 public:
  // hasData schedules sending (the connection's scheduleSending).
  datagramQueue(std::function<void()> hasData, utils::Logger logger)
      : hasData(std::move(hasData)), logger(std::move(logger)) {}

  // Stores the payload of a received frame (taken over), or drops it when 128 are unread.
  void HandleDatagramFrame(wire::DatagramFrame f);
  // The next frame to send, taken from the send queue without waiting; it stays the next one
  // until Pop. Null when there is none. Valid until Pop.
  wire::DatagramFrame* Peek();
  // The peeked frame was packed. Without one the process ends ("datagramQueue BUG: Pop called
  // for nil frame").
  void Pop();
  // The connection closes with err.
  void CloseWithError(Error err);

 private:
  friend struct datagramQueuePeer;  // tests

  // Puts f into sendQueue without waiting and counts it; false when it is full. The only way in.
  bool trySend(wire::DatagramFrame f);

  platform::task::Channel<wire::DatagramFrame> sendQueue{1};
  // Frames put into sendQueue and not yet taken: lets Peek, which runs for every packet, skip
  // the channel's lock while nothing is queued.
  std::atomic<size_t> queued{0};
  std::optional<wire::DatagramFrame> nextFrame;

  std::mutex rcvMx;  // guards rcvQueue and closeErr
  std::deque<std::vector<uint8_t>> rcvQueue;
  // A wake-up for readers: one token, put without waiting when a payload is stored.
  platform::task::Channel<std::monostate> rcvd{1};

  Error closeErr;
  platform::task::Signal closed;
  std::function<void()> hasData;
  // A notice to a sender waiting for its frame to be taken, put without waiting.
  platform::task::Channel<std::monostate> dequeued{1};
  utils::Logger logger;
};

}  // namespace quic
