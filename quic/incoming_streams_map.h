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
// Threads: AcceptStream comes from application threads; GetOrOpenStream and CloseWithError
// from the connection's event loop (GetOrOpenStream relies on being the only opener);
// DeleteStream from either. `mutex` is a read-write mutex: the checks of GetOrOpenStream read, all
// else writes. No lock is held while an acceptor waits. With the lock held the map calls only the
// stream constructor and the streams' closeForShutdown, which take only the stream's own locks; the
// control-frame operation (the connection) is always called after the lock is released.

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
    std::shared_ptr<T> s;
    {
      std::unique_lock lock(mutex);
      const std::stop_token st = ctx.StopToken();
      const bool ready = newStreamCond.wait(
          lock, st, [&] { return closeErr || streams.contains(nextStreamToAccept.value); });
      if (closeErr) return closeErr;
      if (!ready) return ctx.Err();
      const StreamNum num = nextStreamToAccept;
      incomingStreamEntry& entry = streams.find(num.value)->second;
      s = entry.stream;
      const bool shouldDelete = entry.shouldDelete;
      nextStreamToAccept = num + 1;
      if (shouldDelete) {
        if (Error err = deleteStream(num, maxStreams)) return err;
      }
    }
    queueMaxStreams(maxStreams);
    return s;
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
    std::unique_lock lock(mutex);
    if (num >= nextStreamToOpen) {
      for (StreamNum n = nextStreamToOpen; n <= num; n = n + 1) {
        streams.emplace(n.value, incomingStreamEntry{newStream(n), false});
      }
      nextStreamToOpen = num + 1;
      newStreamCond.notify_all();
    }
    auto it = streams.find(num.value);
    if (it == streams.end() || it->second.shouldDelete) return std::shared_ptr<T>();
    return it->second.stream;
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
  // returns err, and so does every later accept. err must not be null.
  void CloseWithError(Error err) {
    std::unique_lock lock(mutex);
    closeErr = err;
    for (auto& [num, entry] : streams)
      entry.stream->closeForShutdown(err);
    newStreamCond.notify_all();
  }

 private:
  struct incomingStreamEntry {
    std::shared_ptr<T> stream;
    bool shouldDelete = false;  // finished before it was accepted
  };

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
};

}  // namespace quic
