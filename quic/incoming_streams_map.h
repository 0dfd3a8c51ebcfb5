#pragma once
// incomingStreamsMap<T>: the streams of one type that the peer opened (peer bidirectional or
// peer unidirectional streams), keyed by stream number (1, 2, ... within the type).
//
// A frame for peer stream n opens n and every lower number not yet opened (RFC 9000 section
// 2.1: streams of a type are opened in order). The map enforces this side's limit on the peer
// (maxNumStreams streams at once), hands the streams to AcceptStream strictly in number order,
// one per call, and raises the limit with MAX_STREAMS as accepted streams are deleted. A stream
// that finishes before the application accepted it is only marked; it is removed, and the
// limit raised, when it is accepted (the application still receives it).
//
// T is the stream type held (receiveStreamI, streamI, or a fake in tests); it needs
// `closeForShutdown(Error)`. Streams are held and handed out as std::shared_ptr<T>: a stream
// deleted from the map stays valid for whoever still holds it.
//
// Readiness: besides the waiting AcceptStream, TryAcceptStream takes a waiting stream or
// returns at once, and an optional callback (SetReadyCallback) tells that a stream may be
// waiting. It runs on the event loop, inside GetOrOpenStream when that opened streams and
// inside CloseWithError, after the lock was released. Notifications coalesce: after one, the
// next comes only once an accept found no stream waiting; the close is always notified, and
// is the last notification (the map then drops the callback).
//
// Threads: AcceptStream comes from application threads, TryAcceptStream from any thread;
// GetOrOpenStream and CloseWithError from the connection's event loop (GetOrOpenStream relies
// on being the only opener); DeleteStream from either. `mutex` is a read-write mutex: the
// checks of GetOrOpenStream read, all else writes. No lock is held while an acceptor waits.
// With the lock held the map calls only the stream constructor, which takes no lock; the
// streams' closeForShutdown, the readiness callback and the control-frame operation (the
// connection) are called after the lock was released.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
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
class incomingStreamsMap {
 public:
  using StreamNum = protocol::StreamNum;
  // Makes the stream with the given number. Called with the map's lock held.
  using newStreamFunc = std::function<std::shared_ptr<T>(StreamNum)>;
  // Queues a control frame (the connection's queueControlFrame). Called without the lock.
  using queueControlFrameFunc = std::function<void(wire::Frame)>;
  // The readiness callback; shared so that it can run after the lock was released.
  using readyCallback = std::shared_ptr<const std::function<void()>>;

  // maxNumStreams: how many peer streams of the type may be open at once (the configured
  // limit, announced in our transport parameters). Limits above MaxStreamCount count as
  // MaxStreamCount.
  incomingStreamsMap(protocol::StreamType streamType, newStreamFunc newStream,
                     uint64_t maxNumStreams, queueControlFrameFunc queueMaxStreamID)
      : streamType(streamType),
        maxStream(maxNumStreams > uint64_t(protocol::MaxStreamCount)
                      ? protocol::MaxStreamCount
                      : StreamNum(int64_t(maxNumStreams))),
        maxNumStreams(maxNumStreams),
        newStream(std::move(newStream)),
        queueMaxStreamID(std::move(queueMaxStreamID)) {}

  incomingStreamsMap(const incomingStreamsMap&) = delete;
  incomingStreamsMap& operator=(const incomingStreamsMap&) = delete;

  // The next peer stream in number order, waiting in the caller's thread until it exists.
  // A stream already waiting is returned even when ctx is done. Errors: the close error
  // (closed before or while waiting); ctx's error (ctx done and no stream waiting).
  [[nodiscard]] Result<std::shared_ptr<T>> AcceptStream(const platform::task::Context& ctx) {
    std::optional<wire::MaxStreamsFrame> maxStreams;
    Result<std::shared_ptr<T>> r = std::shared_ptr<T>();
    {
      std::unique_lock lock(mutex);
      const std::stop_token st = ctx.StopToken();
      const bool ready = newStreamCond.wait(lock, st, [&] {
        if (closeErr || streams.contains(nextStreamToAccept.value)) return true;
        readyNotified = false;  // found nothing: the next arrival is notified
        return false;
      });
      if (closeErr) return closeErr;
      if (!ready) return ctx.Err();
      r = acceptLocked(maxStreams);
    }
    queueMaxStreams(maxStreams);  // unlocked
    return r;
  }

  // The next peer stream in number order if it exists, without waiting; null without an error
  // when none is waiting. Errors: the close error.
  [[nodiscard]] Result<std::shared_ptr<T>> TryAcceptStream() {
    std::optional<wire::MaxStreamsFrame> maxStreams;
    Result<std::shared_ptr<T>> r = std::shared_ptr<T>();
    {
      std::unique_lock lock(mutex);
      if (closeErr) return closeErr;
      if (!streams.contains(nextStreamToAccept.value)) {
        readyNotified = false;
        return std::shared_ptr<T>();
      }
      r = acceptLocked(maxStreams);
    }
    queueMaxStreams(maxStreams);  // unlocked
    return r;
  }

  // Sets the readiness callback (see the file comment), replacing an earlier one; null removes
  // it. A closed map keeps none. Returns the one replaced, for the caller to destroy where no
  // lock is held (its captures may call back). Any thread.
  [[nodiscard]] readyCallback SetReadyCallback(readyCallback cb) {
    std::unique_lock lock(mutex);
    readyNotified = false;
    if (closeErr) return cb;
    return std::exchange(callback, std::move(cb));
  }

  // The stream with number num for a frame the peer sent, opening it (and every lower number
  // not yet opened) when it is new. Null without an error when the stream was opened and is
  // deleted or about to be: the frame is to be ignored. Error: a streamError
  // "peer tried to open stream {} (current limit: {})" with num and the limit when num lies
  // above the limit.
  [[nodiscard]] Result<std::shared_ptr<T>> GetOrOpenStream(StreamNum num) {
    {
      std::shared_lock lock(mutex);
      if (num > maxStream) {
        return Error(streamError{std::string(errPeerAboveLimitText), {num, maxStream}});
      }
      if (num < nextStreamToOpen) {
        auto it = streams.find(num.value);
        if (it == streams.end() || it->second.shouldDelete) return std::shared_ptr<T>();
        return it->second.stream;
      }
    }
    // Nothing between the two locks can undo the limit check: limits only grow. Streams are
    // opened only here, on the event loop; the re-check keeps a second caller harmless.
    readyCallback notify;
    std::shared_ptr<T> s;
    {
      std::unique_lock lock(mutex);
      if (num >= nextStreamToOpen) {
        for (StreamNum n = nextStreamToOpen; n <= num; n = n + 1) {
          streams.emplace(n.value, incomingStreamEntry{newStream(n), false});
        }
        nextStreamToOpen = num + 1;
        newStreamCond.notify_all();
        if (callback && !readyNotified) {
          readyNotified = true;
          notify = callback;
        }
      }
      auto it = streams.find(num.value);
      if (it != streams.end() && !it->second.shouldDelete) s = it->second.stream;
    }
    if (notify) (*notify)();  // unlocked
    return s;
  }

  // The stream num finished. An accepted stream is removed and, when that frees a slot within
  // the configured limit, MAX_STREAMS raises the limit; a stream not yet accepted is only
  // marked and removed when accepted. Errors (streamError): "tried to delete unknown incoming
  // stream {}"; "tried to delete incoming stream {} multiple times" for a second delete of a
  // stream not yet accepted.
  [[nodiscard]] Error DeleteStream(StreamNum num) {
    std::optional<wire::MaxStreamsFrame> maxStreams;
    Error err;
    {
      std::unique_lock lock(mutex);
      err = deleteStream(num, maxStreams);
    }
    queueMaxStreams(maxStreams);
    return err;
  }

  // Closes the map: every stream gets closeForShutdown(err), every waiting acceptor wakes and
  // returns err, and so does every later accept; the readiness callback runs a last time. err
  // must not be null.
  void CloseWithError(Error err) {
    std::vector<std::shared_ptr<T>> all;
    readyCallback notify;
    {
      std::unique_lock lock(mutex);
      closeErr = err;
      all.reserve(streams.size());
      for (auto& [num, entry] : streams)
        all.push_back(entry.stream);
      newStreamCond.notify_all();
      notify = std::move(callback);
    }
    // Unlocked: a stream's close runs its own readiness callback.
    for (auto& s : all)
      s->closeForShutdown(err);
    if (notify) (*notify)();
  }

 private:
  struct incomingStreamEntry {
    std::shared_ptr<T> stream;
    bool shouldDelete = false;  // finished before it was accepted
  };

  // Lock held; the stream nextStreamToAccept exists. Takes it (deleting it when it finished
  // before), like AcceptStream.
  Result<std::shared_ptr<T>> acceptLocked(std::optional<wire::MaxStreamsFrame>& maxStreams) {
    const StreamNum num = nextStreamToAccept;
    incomingStreamEntry& entry = streams.find(num.value)->second;
    std::shared_ptr<T> s = entry.stream;
    const bool shouldDelete = entry.shouldDelete;
    nextStreamToAccept = num + 1;
    if (shouldDelete) {
      if (Error err = deleteStream(num, maxStreams)) return err;
    }
    return s;
  }

  // Lock held. Sets maxStreams to the MAX_STREAMS to queue once the lock is released.
  Error deleteStream(StreamNum num, std::optional<wire::MaxStreamsFrame>& maxStreams) {
    auto it = streams.find(num.value);
    if (it == streams.end()) {
      return streamError{"tried to delete unknown incoming stream {}", {num}};
    }
    if (num >= nextStreamToAccept) {
      if (it->second.shouldDelete) {
        return streamError{"tried to delete incoming stream {} multiple times", {num}};
      }
      it->second.shouldDelete = true;
      return nullptr;
    }
    streams.erase(it);
    const uint64_t stored = streams.size();
    if (maxNumStreams > stored) {
      // The free slots counted from the next number the peer will open. A limit configured
      // near 2^64 cannot be announced (nor could the room it leaves): stay at MaxStreamCount.
      const uint64_t room = maxNumStreams - stored;
      if (room <= uint64_t(protocol::MaxStreamCount)) {
        const int64_t newLimit = nextStreamToOpen.value + int64_t(room) - 1;
        if (newLimit <= protocol::MaxStreamCount) {
          maxStream = newLimit;
          maxStreams = wire::MaxStreamsFrame{.Type = streamType, .MaxStreamNum = maxStream};
        }
      }
    }
    return nullptr;
  }

  // Lock not held.
  void queueMaxStreams(const std::optional<wire::MaxStreamsFrame>& f) {
    if (f) queueMaxStreamID(*f);
  }

  mutable std::shared_mutex mutex;
  // Wakes acceptors when streams open or the map closes (waits with `mutex`).
  std::condition_variable_any newStreamCond;
  const protocol::StreamType streamType;
  std::unordered_map<int64_t, incomingStreamEntry> streams;  // by stream number
  StreamNum nextStreamToAccept = 1;
  StreamNum nextStreamToOpen = 1;  // one above the highest peer stream opened
  StreamNum maxStream;             // the highest number the peer may use
  const uint64_t maxNumStreams;    // peer streams of the type allowed at once
  const newStreamFunc newStream;
  const queueControlFrameFunc queueMaxStreamID;
  Error closeErr;
  readyCallback callback;      // null: none, or closed
  bool readyNotified = false;  // notified, and no accept found the map empty since
};

}  // namespace quic
