#pragma once
// outgoingStreamsMap<T>: the streams of one type that this side opened (own bidirectional or
// own unidirectional streams), keyed by stream number (1, 2, ... within the type).
//
// It enforces the peer's limit on how many streams of the type this side may open (MAX_STREAMS
// and the peer's transport parameters, which only ever raise it) and queues STREAMS_BLOCKED,
// once per limit, when opening hits that limit. Blocking openers (OpenStreamSync) wait in their
// own thread and are served strictly in the order they called; a non-blocking OpenStream fails
// while anyone waits, so it never overtakes a waiter.
//
// T is the stream type held (sendStreamI, streamI, or a fake in tests); it needs
// `closeForShutdown(Error)` and, for UpdateSendWindow, `updateSendWindow(ByteCount)`. Streams
// are held and handed out as std::shared_ptr<T>: a stream deleted from the map stays valid for
// whoever still holds it.
//
// Threads: OpenStream and OpenStreamSync come from application threads, DeleteStream from
// either; everything else from the connection's event loop. `mutex` is a read-write mutex:
// GetStream and UpdateSendWindow read, all else writes. No lock is held while an opener waits.
// With the lock held the map calls only the stream constructor, which takes no lock; the
// streams' closeForShutdown (which may run a readiness callback) and updateSendWindow (which may
// call the connection) and the control-frame operation (the connection) are always called after
// the lock is released, so the map's lock never orders before a lock of a stream or of the
// connection.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/wire/frame.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/task/context.h"
#include "quic/streams_map_errors.h"

namespace quic {

template <class T>
class outgoingStreamsMap {
 public:
  using StreamNum = protocol::StreamNum;
  // Makes the stream with the given number. Called with the map's lock held.
  using newStreamFunc = std::function<std::shared_ptr<T>(StreamNum)>;
  // Queues a control frame (the connection's queueControlFrame). Called without the lock.
  using queueControlFrameFunc = std::function<void(wire::Frame)>;

  // No stream may be opened until SetMaxStream raises the limit.
  outgoingStreamsMap(protocol::StreamType streamType, newStreamFunc newStream,
                     queueControlFrameFunc queueStreamIDBlocked)
      : streamType(streamType),
        newStream(std::move(newStream)),
        queueStreamIDBlocked(std::move(queueStreamIDBlocked)) {}

  outgoingStreamsMap(const outgoingStreamsMap&) = delete;
  outgoingStreamsMap& operator=(const outgoingStreamsMap&) = delete;

  // Opens the next stream without waiting. Errors: the close error; a streamOpenErr wrapping
  // errTooManyOpenStreams (temporary) when the limit is reached or another opener waits, in
  // which case a STREAMS_BLOCKED for the current limit is queued unless one already was.
  [[nodiscard]] Result<std::shared_ptr<T>> OpenStream() {
    std::optional<wire::StreamsBlockedFrame> blocked;
    {
      std::unique_lock lock(mutex);
      if (closeErr) return closeErr;
      if (openQueue.empty() && nextStream <= maxStream) return openStream();
      blocked = maybeSendBlockedFrame();
    }
    queueBlocked(blocked);
    return Error(streamOpenErr{errTooManyOpenStreams});
  }

  // Opens the next stream, waiting in the caller's thread until the peer's limit allows it.
  // Waiters are served in call order. Errors: the close error (closed before or while
  // waiting); ctx's error (ctx done before the call or while waiting).
  [[nodiscard]] Result<std::shared_ptr<T>> OpenStreamSync(const platform::task::Context& ctx) {
    std::unique_lock lock(mutex);
    if (closeErr) return closeErr;
    if (Error err = ctx.Err()) return err;
    if (openQueue.empty() && nextStream <= maxStream) return openStream();

    openWaiter self;
    const uint64_t pos = highestInQueue++;
    openQueue.emplace(pos, &self);
    if (auto blocked = maybeSendBlockedFrame()) {
      lock.unlock();
      queueBlocked(blocked);
      lock.lock();
    }
    // Our turn comes when we are first in line and the limit leaves room. The predicate,
    // not the notification, decides, so neither a spurious nor a missed wake-up matters.
    self.cv.wait(lock, ctx.StopToken(), [&] {
      return closeErr || (openQueue.begin()->first == pos && nextStream <= maxStream);
    });
    openQueue.erase(pos);  // `self` dies on return: it must not stay reachable
    if (closeErr) return closeErr;
    if (Error err = ctx.Err()) {
      // Cancelled, perhaps just after its turn came: the caller gets no stream it no longer
      // wants, and the turn (with the room) passes to the next in line.
      wakeFirstWaiter();
      return err;
    }
    std::shared_ptr<T> s = openStream();
    wakeFirstWaiter();
    return s;
  }

  // The stream with number num; null when it was opened and already deleted. Error: a
  // streamError "peer attempted to open stream {}" when num was never opened.
  [[nodiscard]] Result<std::shared_ptr<T>> GetStream(StreamNum num) const {
    std::shared_lock lock(mutex);
    if (num >= nextStream) return Error(streamError{"peer attempted to open stream {}", {num}});
    auto it = streams.find(num.value);
    if (it == streams.end()) return std::shared_ptr<T>();
    return it->second;
  }

  // Removes stream num. Error: a streamError "tried to delete unknown outgoing stream {}".
  [[nodiscard]] Error DeleteStream(StreamNum num) {
    std::unique_lock lock(mutex);
    if (streams.erase(num.value) == 0) {
      return streamError{"tried to delete unknown outgoing stream {}", {num}};
    }
    return nullptr;
  }

  // The peer allows streams up to number num (MAX_STREAMS or its transport parameters).
  // Limits only grow: a lower or equal num changes nothing. Values above MaxStreamCount are
  // taken as MaxStreamCount, so stream IDs stay below 2^62. Wakes the first waiting opener;
  // queues a new STREAMS_BLOCKED when the new limit still leaves a waiter without a stream.
  void SetMaxStream(StreamNum num) {
    std::optional<wire::StreamsBlockedFrame> blocked;
    {
      std::unique_lock lock(mutex);
      if (num > protocol::MaxStreamCount) num = protocol::MaxStreamCount;
      if (num <= maxStream) return;
      maxStream = num;
      blockedSent = false;
      if (maxStream < nextStream - 1 + int64_t(openQueue.size())) {
        blocked = maybeSendBlockedFrame();
      }
      wakeFirstWaiter();
    }
    queueBlocked(blocked);
  }

  // Passes the peer's initial per-stream send window to every stream (updateSendWindow). The
  // streams are called with the lock released: a send stream with data waiting tells the
  // connection (onHasStreamData), whose handling may look streams up in this map.
  void UpdateSendWindow(protocol::ByteCount limit) {
    std::vector<std::shared_ptr<T>> all;
    {
      std::shared_lock lock(mutex);
      all.reserve(streams.size());
      for (auto& [num, s] : streams)
        all.push_back(s);
    }
    for (auto& s : all)
      s->updateSendWindow(limit);
  }

  // Closes the map: every stream gets closeForShutdown(err), every waiting opener wakes and
  // returns err, and every later open returns err. err must not be null.
  void CloseWithError(Error err) {
    std::vector<std::shared_ptr<T>> all;
    {
      std::unique_lock lock(mutex);
      closeErr = err;
      all.reserve(streams.size());
      for (auto& [num, s] : streams)
        all.push_back(s);
      for (auto& [pos, w] : openQueue)
        w->cv.notify_all();
    }
    for (auto& s : all)
      s->closeForShutdown(err);  // unlocked
  }

 private:
  friend struct streamMapsTestPeer;

  // One blocked OpenStreamSync; lives on the waiter's stack while it is in openQueue.
  struct openWaiter {
    std::condition_variable_any cv;
  };

  // Lock held; the limit allows nextStream.
  std::shared_ptr<T> openStream() {
    std::shared_ptr<T> s = newStream(nextStream);
    streams.emplace(nextStream.value, s);
    nextStream = nextStream + 1;
    return s;
  }

  // Lock held. The STREAMS_BLOCKED to queue once the lock is released, if one is due for the
  // current limit.
  std::optional<wire::StreamsBlockedFrame> maybeSendBlockedFrame() {
    if (blockedSent) return std::nullopt;
    blockedSent = true;
    return wire::StreamsBlockedFrame{.Type = streamType,
                                     .StreamLimit = maxStream < 0 ? StreamNum(0) : maxStream};
  }

  // Lock not held.
  void queueBlocked(const std::optional<wire::StreamsBlockedFrame>& f) {
    if (f) queueStreamIDBlocked(*f);
  }

  // Lock held. Wakes the opener first in line when the limit leaves room for it.
  void wakeFirstWaiter() {
    if (!openQueue.empty() && nextStream <= maxStream) openQueue.begin()->second->cv.notify_one();
  }

  mutable std::shared_mutex mutex;
  const protocol::StreamType streamType;
  std::unordered_map<int64_t, std::shared_ptr<T>> streams;  // by stream number
  // Waiting openers by queue position, first in line first. Positions are handed out from
  // highestInQueue upwards (a 64-bit count of calls: it cannot wrap).
  std::map<uint64_t, openWaiter*> openQueue;
  uint64_t highestInQueue = 0;
  StreamNum nextStream = 1;  // the number of the next stream to open
  StreamNum maxStream = -1;  // the highest number the peer allows; -1: none yet
  bool blockedSent = false;  // a STREAMS_BLOCKED was queued for the current limit
  const newStreamFunc newStream;
  const queueControlFrameFunc queueStreamIDBlocked;
  Error closeErr;
};

}  // namespace quic
