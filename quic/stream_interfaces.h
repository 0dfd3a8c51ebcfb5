#pragma once
// What the rest of the system sees of a stream: the public interfaces that HTTP/3 uses, the
// internal interfaces through which the connection and the stream maps drive streams, the
// stream sender through which streams reach their connection, and the errors that stream
// operations return.
//
// Threads: the public methods are called from application threads, any number at once (each
// stream half serialises them with the connection's event loop by its own mutex); the internal
// methods are called by the connection's event loop.
//
// Readiness without a thread. Next to the blocking Read, a receive stream tells its user when
// reading may make progress, so that one thread (the connection's loop thread) can serve many
// streams without a blocked thread per stream:
//   - SetReadReadyCallback(cb) installs cb, replacing an earlier one; null removes it.
//   - cb runs on the connection's event-loop thread, from within the loop's handling of the
//     event that caused it (a STREAM frame with data or a FIN, a RESET_STREAM, the connection's
//     close), with no lock of the stream, the stream maps or the connection held.
//   - Notifications coalesce: after one was delivered, the next arrival is notified only once a
//     read found nothing more to read, that is once TryRead (or Read) returned fewer bytes than
//     asked for. So read with TryRead until it returns less than the buffer holds. A reset and
//     the connection's close are notified in any case, as the last notification.
//   - Data that arrived before cb was installed is not notified: call TryRead once after
//     installing it.
//   - cb must not block the loop: it may call TryRead, CancelRead, SetReadReadyCallback, Close,
//     CancelWrite, SetDeadline and friends, Write of data that fits the send buffer of a
//     stream no other thread writes (see SendStream::Write), and the connection's
//     non-blocking calls (TryAcceptStream, OpenUniStream, CloseWithError, which does not wait
//     on the loop thread); never Read, Write of more, AcceptStream, OpenStreamSync or anything
//     else that waits.
//   - Removal: removed on the loop thread (for instance from within cb), no call follows;
//     removed on another thread, a call already under way may still run. The stream drops cb by
//     itself once it can report nothing more (after the reset or close notification, after
//     CancelRead, after the end of the stream was read); until then it keeps cb and what cb
//     captures alive.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "internal/ackhandler/frame.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/qerr/error_codes.h"
#include "internal/wire/frame.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/base/time.h"
#include "platform/task/context.h"

namespace quic {

using protocol::ByteCount;
using qerr::StreamErrorCode;

// A stream reset or stopped with an application error code, locally or by the peer.
struct StreamError {
  protocol::StreamID StreamID;
  StreamErrorCode ErrorCode = 0;
  bool Remote = false;  // the peer reset the stream or asked it to stop

  // "stream %d canceled by remote|local with error code %d"
  std::string message() const;
  // Matches any other StreamError, whatever its fields.
  bool is(const Error& target) const { return target.get_if<StreamError>() != nullptr; }
};

// "deadline exceeded": a read or write deadline passed. A time-out and temporary; unwraps to
// the platform's I/O deadline error, so callers that test for that recognise it too.
struct deadlineError {
  std::string message() const { return "deadline exceeded"; }
  bool timeout() const { return true; }
  bool temporary() const { return true; }
  Error unwrap() const { return ErrDeadlineExceeded; }
};
extern const Error errDeadline;

// A readiness notification: see the file comment (streams) and Connection (accepting).
using ReadyCallback = std::function<void()>;

// The receiving direction of a stream.
class ReceiveStream {
 public:
  virtual ~ReceiveStream() = default;
  // Stops reading: the peer is asked to stop sending (STOP_SENDING with code).
  virtual void CancelRead(StreamErrorCode code) = 0;
  // Reads into p, waiting until some data is there. Data and an error may come together (the
  // last bytes with ErrEOF).
  virtual IOResult Read(std::span<uint8_t> p) = 0;
  // Reads what is there now and never waits: like Read, except that where Read would wait it
  // returns what it copied so far without an error ({0, null}: nothing yet). While another
  // thread is inside Read it returns {0, null} at once (that reader's reads re-arm the
  // readiness notification).
  virtual IOResult TryRead(std::span<uint8_t> p) = 0;
  // A deadline for Read; the zero time removes it. A passed deadline fails reads with
  // errDeadline.
  virtual Error SetReadDeadline(monotime t) = 0;
  // The readiness notification (file comment); null removes it.
  virtual void SetReadReadyCallback(ReadyCallback cb) = 0;
  virtual protocol::StreamID StreamID() const = 0;
};

// The sending direction of a stream.
class SendStream {
 public:
  virtual ~SendStream() = default;
  // Abandons sending: the stream is reset (RESET_STREAM with code).
  virtual void CancelWrite(StreamErrorCode code) = 0;
  // Ends the stream after the data written so far (a FIN).
  virtual Error Close() = 0;
  // Done once the send direction is finished, with the reason as its cause.
  virtual platform::task::Context Context() = 0;
  // A deadline for Write; the zero time removes it.
  virtual Error SetWriteDeadline(monotime t) = 0;
  virtual protocol::StreamID StreamID() const = 0;
  // Writes p; blocks until all of it is queued, or fails.
  virtual IOResult Write(std::span<const uint8_t> p) = 0;
};

// A bidirectional stream.
class Stream : public virtual ReceiveStream, public virtual SendStream {
 public:
  // Both deadlines at once.
  virtual Error SetDeadline(monotime t) = 0;
  // Both halves' one ID (declared again so that calls through Stream are not ambiguous).
  protocol::StreamID StreamID() const override = 0;
};

// The connection's view of a receive side.
class receiveStreamI : public virtual ReceiveStream {
 public:
  // The connection closes: reads fail with err from now on.
  virtual void closeForShutdown(Error err) = 0;
  // The pending flow-control window update; 0 when none is due.
  virtual ByteCount getWindowUpdate() = 0;
  [[nodiscard]] virtual Error handleResetStreamFrame(const wire::ResetStreamFrame& f) = 0;
  [[nodiscard]] virtual Error handleStreamFrame(wire::StreamFramePtr f) = 0;
  // As handleStreamFrame, except that a reader blocked in Read is not woken at once: the
  // connection hands over the frames of a whole batch of packets and then calls wakeReader
  // once per stream, so a reader wakes once per batch, not once per frame.
  [[nodiscard]] virtual Error handleStreamFrameBatched(wire::StreamFramePtr f) {
    return handleStreamFrame(std::move(f));
  }
  // Wakes a reader blocked in Read if a batched frame gave it something new. Event loop.
  virtual void wakeReader() {}
};

// What popStreamFrame gives the packer.
struct popStreamFrameResult {
  ackhandler::StreamFrame frame;  // valid when ok
  bool ok = false;                // a frame was produced
  bool hasMoreData = false;       // the stream has more to send
};

// The connection's view of a send side.
class sendStreamI : public virtual SendStream {
 public:
  virtual void closeForShutdown(Error err) = 0;
  virtual void handleStopSendingFrame(const wire::StopSendingFrame& f) = 0;
  virtual bool hasData() = 0;
  // The next STREAM frame of at most maxBytes bytes on the wire. The framer may call it holding
  // its own lock; the stream may call its sender's queueControlFrame (STREAM_DATA_BLOCKED)
  // before returning, so the framer's control-frame queue must not take that lock.
  virtual popStreamFrameResult popStreamFrame(ByteCount maxBytes, protocol::VersionNumber v) = 0;
  // The peer's MAX_STREAM_DATA.
  virtual void updateSendWindow(ByteCount limit) = 0;
};

// A bidirectional stream as the connection drives it.
class streamI : public virtual Stream, public virtual receiveStreamI, public virtual sendStreamI {
 public:
  // Both halves at once (declared again so that calls through streamI are not ambiguous).
  void closeForShutdown(Error err) override = 0;
};

// How streams reach their connection: implemented by the connection, reached by the streams
// only through a streamSenderLink (quic/stream_sender.h), never while a lock of a stream is
// held. Called from application threads as well as from the event loop: implementations are
// thread-safe, and must not wait for the event loop.
class streamSender {
 public:
  virtual ~streamSender() = default;
  // The stream has data or a FIN to send: queue it and schedule a send.
  virtual void onHasStreamData(protocol::StreamID id) = 0;
  // The stream is finished in both directions: delete it from the streams map.
  virtual void onStreamCompleted(protocol::StreamID id) = 0;
  // Queue a control frame (STOP_SENDING, RESET_STREAM, STREAM_DATA_BLOCKED, MAX_STREAMS,
  // STREAMS_BLOCKED) and schedule a send. Also called from within popStreamFrame (see there),
  // where the framer may hold its lock.
  virtual void queueControlFrame(wire::Frame f) = 0;
};

}  // namespace quic
