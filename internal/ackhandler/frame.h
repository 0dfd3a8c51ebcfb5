#pragma once
// The frames of a sent packet, as the sent-packet handler keeps them, and the interface through
// which a frame's owner learns what became of it.

#include <algorithm>
#include <memory>
#include <variant>
#include <vector>

#include "internal/wire/frame.h"
#include "internal/wire/stream_frame.h"

namespace quic::ackhandler {

// The owner of frames put into sent packets: a send stream, a retransmission queue or the MTU
// finder. Each frame comes back exactly once, through OnAcked or through OnLost, or never when
// its packet-number space is dropped. The frame is handed back by value: a handler that keeps
// nothing just lets it go (a pooled STREAM frame then returns to its pool).
//
// Called on the connection's event-loop thread; a handler may take its owner's lock.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // The frame arrived at the peer.
  virtual void OnAcked(wire::Frame f) = 0;
  // The frame must be sent again, or given up, by its owner.
  virtual void OnLost(wire::Frame f) = 0;
};

// A frame placed in a sent packet, other than STREAM and ACK frames. Without a handler the frame
// is forgotten once its packet is acknowledged or lost. The handler is shared: a sent packet
// keeps its frames' owner alive until the frames come back (a stream may otherwise be deleted
// while its frames are in flight).
struct Frame {
  wire::Frame Frame;
  std::shared_ptr<FrameHandler> Handler;
};

// A STREAM frame placed in a sent packet, with the send stream that produced it.
struct StreamFrame {
  wire::StreamFramePtr Frame;
  std::shared_ptr<FrameHandler> Handler;
};

// Every frame except ACK and CONNECTION_CLOSE makes the peer acknowledge its packet.
inline bool IsFrameAckEliciting(const wire::Frame& f) {
  return !std::holds_alternative<wire::AckFrame*>(f) &&
         !std::holds_alternative<wire::ConnectionCloseFrame>(f);
}

// Whether any frame of the list is ack-eliciting.
inline bool HasAckElicitingFrames(const std::vector<Frame>& frames) {
  return std::any_of(frames.begin(), frames.end(),
                     [](const Frame& f) { return IsFrameAckEliciting(f.Frame); });
}

}  // namespace quic::ackhandler
