#pragma once
// The framer: what the application side wants to send in 0-RTT and 1-RTT packets. It holds
// the control frames queued by streams, stream maps and the connection, and the streams that
// have data, and gives the packer control frames first (newest first) and then STREAM frames,
// pulled from the streams in round-robin order.
//
// Peer-driven growth: a PATH_RESPONSE replaces one still pending (RFC 9000 section 8.2.2 lets
// an endpoint answer only the latest PATH_CHALLENGE), and the control-frame list holds at most
// maxControlFrames frames. Beyond that QueueControlFrame refuses the frame with
// errTooManyControlFrames, and the connection closes with it: a peer that keeps provoking
// frames while it keeps us from sending them (by withholding acknowledgements) must not grow
// our memory without bound.
//
// Threads and locks: AddActiveStream and QueueControlFrame come from any thread (application
// threads through the stream sender, the window-update queue, the event loop); the append
// operations, HasData and Handle0RTTRejection come from the event loop. `mutex` guards the
// stream queue, `controlFrameMutex` the control frames. AppendStreamFrames calls into send
// streams (popStreamFrame) and the stream getter while holding `mutex`; a stream may queue a
// STREAM_DATA_BLOCKED from there, which takes `controlFrameMutex`. Lock order: `mutex`, then the
// streams map's and a stream's locks, and `controlFrameMutex` last (a leaf: nothing is called
// while it is held). The event loop asks HasData, and looks for control frames, without a lock
// first: two counts, written under the locks, tell it whether anything is queued. A frame or
// stream added meanwhile is found in the next round (whoever adds one schedules sending).

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/ackhandler/frame.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/utils/ringbuffer/ringbuffer.h"
#include "internal/wire/frame.h"
#include "platform/base/error.h"
#include "quic/flat_map.h"
#include "quic/streams_map.h"

namespace quic {

// Control frames the framer holds at most.
inline constexpr size_t maxControlFrames = 4096;

// "too many control frames queued": the control-frame list is full; the connection closes.
extern const Error errTooManyControlFrames;

// What the packer takes from the framer. Frames are appended to the caller's list; the result
// is the encoded length added.
class frameSource {
 public:
  virtual ~frameSource() = default;
  // Control frames, newest first, while they fit into maxLen bytes; the first that does not fit
  // stops the walk (older, smaller ones wait too). A frame carries the handler it was queued
  // with (QueueOwnedControlFrame), or none.
  virtual protocol::ByteCount AppendControlFrames(std::vector<ackhandler::Frame>& frames,
                                                  protocol::ByteCount maxLen,
                                                  protocol::VersionNumber v) = 0;
  // At most one STREAM frame from each queued stream, in turn, while at least 128 bytes
  // (MinStreamFrameSize) remain. The last frame appended has no length field (it extends to the
  // end of the packet); the length returned accounts for that.
  virtual protocol::ByteCount AppendStreamFrames(std::vector<ackhandler::StreamFrame>& frames,
                                                 protocol::ByteCount maxLen,
                                                 protocol::VersionNumber v) = 0;
  virtual bool HasData() = 0;
};

class framer : public frameSource {
 public:
  // The stream has data to send: it gets its turn (queued once however often it is added).
  virtual void AddActiveStream(protocol::StreamID id) = 0;
  // 0-RTT was rejected: no stream is queued any more; DATA_BLOCKED, STREAM_DATA_BLOCKED and
  // STREAMS_BLOCKED frames are dropped, other control frames kept. Fails, changing nothing in
  // the control frames, with "didn't expect MAX_DATA / MAX_STREAM_DATA / MAX_STREAMS frame to be
  // sent in 0-RTT" when one of those is queued.
  [[nodiscard]] virtual Error Handle0RTTRejection() = 0;
  // Queues a control frame. errTooManyControlFrames (the frame is dropped) when the list is
  // full.
  [[nodiscard]] virtual Error QueueControlFrame(wire::Frame f) = 0;
  // The same for a frame whose owner must learn of its acknowledgement or loss (the
  // connection-ID generator's NEW_CONNECTION_ID, the manager's RETIRE_CONNECTION_ID): the
  // handler travels with the frame into its packet.
  [[nodiscard]] virtual Error QueueOwnedControlFrame(ackhandler::Frame f) = 0;
};

class framerI final : public framer {
 public:
  // streamGetter must outlive the framer.
  explicit framerI(streamGetter& streamGetter) : streamGetter_(streamGetter) {}

  void AddActiveStream(protocol::StreamID id) override;
  protocol::ByteCount AppendControlFrames(std::vector<ackhandler::Frame>& frames,
                                          protocol::ByteCount maxLen,
                                          protocol::VersionNumber v) override;
  protocol::ByteCount AppendStreamFrames(std::vector<ackhandler::StreamFrame>& frames,
                                         protocol::ByteCount maxLen,
                                         protocol::VersionNumber v) override;
  Error Handle0RTTRejection() override;
  bool HasData() override;
  Error QueueControlFrame(wire::Frame f) override;
  Error QueueOwnedControlFrame(ackhandler::Frame f) override;

 private:
  std::mutex mutex;
  streamGetter& streamGetter_;
  // Stream IDs are small and dense: a multiplicative hash spreads them over the slots.
  struct streamIDHash {
    size_t operator()(protocol::StreamID id) const {
      uint64_t x = uint64_t(id.value) * 0x9e3779b97f4a7c15ull;
      return size_t(x ^ (x >> 32));
    }
  };
  // Invariant: an ID is in streamQueue exactly when it is in activeStreams, and at most once.
  // Open addressing: a stream that goes idle and active again (each small Write) costs no
  // allocation.
  flatMap<protocol::StreamID, bool, streamIDHash> activeStreams;
  utils::ringbuffer::RingBuffer<protocol::StreamID> streamQueue;
  std::atomic<size_t> queuedStreams{0};  // streamQueue's length, written under `mutex`

  std::mutex controlFrameMutex;
  // In the order queued; the packer takes them from the back.
  std::vector<ackhandler::Frame> controlFrames;
  std::atomic<size_t> queuedControlFrames{0};  // its length, written under `controlFrameMutex`
};

std::unique_ptr<framer> newFramer(streamGetter& streamGetter);

}  // namespace quic
