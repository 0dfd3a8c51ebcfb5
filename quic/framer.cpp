/*
 * Queues control frames and the IDs of streams with data, and hands both out as frames that fit a
 * byte budget. Control frames sit in a vector used as a stack; stream IDs sit in a ring buffer,
 * with a map beside it that keeps an ID from being queued twice. Stream data stays in the streams
 * and is pulled with popStreamFrame while a packet is filled. Methods that change a queue store
 * its new length in an atomic before they release the lock, and HasData reads just those two
 * numbers.
 */
#include "quic/framer.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "internal/protocol/params.h"
#include "quicvarint/varint.h"

namespace quic {

using protocol::ByteCount;

const Error errTooManyControlFrames = NewError("too many control frames queued");

void framerI::AddActiveStream(protocol::StreamID id) {
  std::lock_guard lock(mutex);
  // The insert succeeds only for an ID not yet in the map, so a stream already waiting keeps its
  // place and is not pushed again.
  if (activeStreams.tryEmplace(id, true).second) {
    streamQueue.PushBack(id);
    queuedStreams.store(streamQueue.Len(), std::memory_order_release);
  }
}

ByteCount framerI::AppendControlFrames(std::vector<ackhandler::Frame>& frames, ByteCount maxLen,
                                       protocol::VersionNumber v) {
  if (queuedControlFrames.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard lock(controlFrameMutex);
  ByteCount total = 0;
  while (!controlFrames.empty()) {
    const ByteCount len = wire::FrameLength(controlFrames.back().Frame, v);
    if (total + len > maxLen) break;
    frames.push_back(std::move(controlFrames.back()));
    controlFrames.pop_back();
    total += len;
  }
  queuedControlFrames.store(controlFrames.size(), std::memory_order_release);
  return total;
}

ByteCount framerI::AppendStreamFrames(std::vector<ackhandler::StreamFrame>& frames,
                                      ByteCount maxLen, protocol::VersionNumber v) {
  const size_t startLen = frames.size();
  ByteCount total = 0;
  {
    std::lock_guard lock(mutex);
    // Each stream queued now gets at most one turn, so that every packet is shared fairly.
    const size_t n = streamQueue.Len();
    for (size_t i = 0; i < n && total + protocol::MinStreamFrameSize <= maxLen; i++) {
      const protocol::StreamID id = streamQueue.PopFront();
      auto str = streamGetter_.GetOrOpenSendStream(id);
      if (!str.ok() || *str == nullptr) {
        // Completed or deleted after it queued itself.
        activeStreams.erase(id);
        continue;
      }
      // The last frame of the packet loses its length field, so the stream may use its bytes.
      ByteCount room = maxLen - total;
      // For 1000 bytes the length field takes 2, so the stream may build a frame of 1002. If it
      // does, total passes maxLen for now, the loop ends, and dropping the field below brings it
      // back to 1000.
      room += quicvarint::Len(uint64_t(room));
      popStreamFrameResult res = (*str)->popStreamFrame(room, v);
      // The ID is requeued or erased before res.ok is looked at, so map and queue stay in step
      // even when the stream gave no frame.
      if (res.hasMoreData) {
        streamQueue.PushBack(id);
      } else {
        activeStreams.erase(id);
      }
      if (!res.ok) continue;
      total += res.frame.Frame->Length(v);
      frames.push_back(std::move(res.frame));
    }
    queuedStreams.store(streamQueue.Len(), std::memory_order_release);
  }
  // Frames the caller already had in the list keep their length fields when this call adds none.
  if (frames.size() > startLen) {
    wire::StreamFrame& last = *frames.back().Frame;
    const ByteCount withLength = last.Length(v);
    last.DataLenPresent = false;
    total += last.Length(v) - withLength;
  }
  return total;
}

namespace {

bool isFlowControlUpdate(const ackhandler::Frame& cf) {
  const wire::Frame& f = cf.Frame;
  return std::holds_alternative<wire::MaxDataFrame>(f) ||
         std::holds_alternative<wire::MaxStreamDataFrame>(f) ||
         std::holds_alternative<wire::MaxStreamsFrame>(f);
}

bool isBlockedFrame(const ackhandler::Frame& cf) {
  const wire::Frame& f = cf.Frame;
  return std::holds_alternative<wire::DataBlockedFrame>(f) ||
         std::holds_alternative<wire::StreamDataBlockedFrame>(f) ||
         std::holds_alternative<wire::StreamsBlockedFrame>(f);
}

}  // namespace

Error framerI::Handle0RTTRejection() {
  std::lock_guard lock(mutex);
  std::lock_guard controlLock(controlFrameMutex);
  // Queue and map are emptied together: an ID left in the map alone would make AddActiveStream
  // ignore that stream from then on. This comes before the check below, so it holds on failure
  // too.
  streamQueue.Clear();
  activeStreams = decltype(activeStreams)();
  queuedStreams.store(0, std::memory_order_release);
  if (std::any_of(controlFrames.begin(), controlFrames.end(), isFlowControlUpdate)) {
    return NewError(
        "didn't expect MAX_DATA / MAX_STREAM_DATA / MAX_STREAMS frame to be sent in 0-RTT");
  }
  // remove_if keeps the order of the remaining frames, so newest first still holds.
  controlFrames.erase(std::remove_if(controlFrames.begin(), controlFrames.end(), isBlockedFrame),
                      controlFrames.end());
  queuedControlFrames.store(controlFrames.size(), std::memory_order_release);
  return nullptr;
}

bool framerI::HasData() {
  return queuedStreams.load(std::memory_order_acquire) > 0 ||
         queuedControlFrames.load(std::memory_order_acquire) > 0;
}

Error framerI::QueueControlFrame(wire::Frame f) {
  return QueueOwnedControlFrame({.Frame = std::move(f)});
}

Error framerI::QueueOwnedControlFrame(ackhandler::Frame f) {
  std::lock_guard lock(controlFrameMutex);
  if (std::holds_alternative<wire::PathResponseFrame>(f.Frame)) {
    // Only the latest challenge needs an answer; an older response still queued is replaced.
    auto old =
        std::find_if(controlFrames.begin(), controlFrames.end(), [](const ackhandler::Frame& c) {
          return std::holds_alternative<wire::PathResponseFrame>(c.Frame);
        });
    // Erasing comes before the size check, so a full list that holds a response still takes the
    // new one: 4096 frames become 4095, then 4096 again. The new one goes to the back and is next
    // to leave.
    if (old != controlFrames.end()) controlFrames.erase(old);
  }
  Error err;
  if (controlFrames.size() >= maxControlFrames) {
    err = errTooManyControlFrames;
  } else {
    controlFrames.push_back(std::move(f));
  }
  queuedControlFrames.store(controlFrames.size(), std::memory_order_release);
  return err;
}

std::unique_ptr<framer> newFramer(streamGetter& streamGetter) {
  return std::make_unique<framerI>(streamGetter);
}

}  // namespace quic
