#pragma once
// The receiving half of a stream: the whole of a peer-initiated unidirectional stream and the
// receive side of every bidirectional stream.
//
// The connection's event loop hands it STREAM and RESET_STREAM frames; the application reads
// from it through ReceiveStream from its own threads. Data is reassembled by a frameSorter,
// checked against the stream's flow controller, and copied once, from the received frame into
// the reader's buffer. Cancelling the read sends STOP_SENDING. The stream tells its sender once
// (onStreamCompleted) when the receive side is finished, on the first of: the application read
// the last byte; CancelRead with the final size known; a FIN after CancelRead; the first
// RESET_STREAM, unless the stream had completed already. In the last three cases the flow
// controller is abandoned first. Closing for shutdown reports nothing, and after it CancelRead
// neither sends STOP_SENDING nor reports completion.
//
// Received frames: every STREAM frame handed to handleStreamFrame is given back to its pool
// exactly once: at once when its data is refused, repeated, or can no longer be read (after
// CancelRead, RESET_STREAM or closeForShutdown), otherwise when the reader has copied its last
// byte, or when the stream is destroyed. Data already buffered when reading becomes impossible
// is given back then too.
//
// Readiness: an optional callback (SetReadReadyCallback, see ReceiveStream) is run by the event
// loop's calls (handleStreamFrame, handleResetStreamFrame, closeForShutdown) after they
// released the stream's locks. TryRead is Read without waiting.
//
// Threads and locks:
//   - readMutex admits one reader at a time; a second Read waits for the first to return, a
//     TryRead returns at once.
//   - mutex guards every field below it except the fixed references. Read holds it except while
//     it waits on readCond (with the read deadline, if any); every change that a waiting reader
//     must see is made under it and signals readCond, so no wake-up is lost.
//   - The event loop calls handleStreamFrame, handleResetStreamFrame, closeForShutdown and
//     getWindowUpdate; it only ever waits for mutex, which a reader holds for a bounded copy.
//   - Lock order: readMutex, then mutex, then the flow controller's mutexes (stream, then
//     connection): under mutex the stream calls only the flow controller's
//     UpdateHighestReceived. Every call that can reach the connection is made with no lock of
//     the stream held, through a use of the sender link: the sender's calls (STOP_SENDING,
//     completion) and the flow controller's AddBytesRead and Abandon (whose window-update
//     callbacks go to the connection). getWindowUpdate takes no lock of the stream (the flow
//     controller guards itself), so a window-update queue may call it while holding its own
//     mutex.
//   - A reader reports the bytes it copied (AddBytesRead) after releasing the locks. An
//     Abandon decided meanwhile (reset, CancelRead, FIN after CancelRead) waits for those
//     reports and is then made by the last reporting reader, so that unread bytes are never
//     counted twice for the connection's window.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "internal/flowcontrol/interface.h"
#include "internal/protocol/protocol.h"
#include "internal/wire/frame.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/base/time.h"
#include "quic/frame_sorter.h"
#include "quic/stream_interfaces.h"
#include "quic/stream_sender.h"

namespace quic {

class receiveStream : public receiveStreamI {
 public:
  // The flow controller may be shared with the send half of the same stream (a bidirectional
  // stream has one controller); a std::unique_ptr converts. onStreamCompletedImpl, when set,
  // is told of the receive side's completion instead of the sender (the half of a
  // bidirectional stream tells its stream); it is called with no lock of this half held.
  receiveStream(protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
                std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                std::function<void()> onStreamCompletedImpl = nullptr);
  // Gives back every frame still held.
  ~receiveStream() override;
  receiveStream(const receiveStream&) = delete;
  receiveStream& operator=(const receiveStream&) = delete;

  // ReceiveStream. Read blocks in the caller's thread while no data is in order, until data
  // arrives, the deadline passes (errDeadline), the read is cancelled or the stream reset (the
  // StreamError), or the connection closes (its error). Data is returned as soon as some was
  // copied; the last bytes come together with ErrEOF. An empty p returns 0 and no error unless
  // one of those errors already stands.
  protocol::StreamID StreamID() const override { return streamID; }
  IOResult Read(std::span<uint8_t> p) override;
  IOResult TryRead(std::span<uint8_t> p) override;
  void CancelRead(StreamErrorCode code) override;
  Error SetReadDeadline(monotime t) override;
  void SetReadReadyCallback(ReadyCallback cb) override;

  // receiveStreamI; event loop.
  void closeForShutdown(Error err) override;
  ByteCount getWindowUpdate() override;
  // Errors: the flow controller's (qerr::TransportError: FLOW_CONTROL_ERROR,
  // FINAL_SIZE_ERROR), errTooManyGapsInReceivedData. Both close the connection.
  [[nodiscard]] Error handleResetStreamFrame(const wire::ResetStreamFrame& f) override;
  [[nodiscard]] Error handleStreamFrame(wire::StreamFramePtr f) override;
  [[nodiscard]] Error handleStreamFrameBatched(wire::StreamFramePtr f) override;
  void wakeReader() override;

 private:
  struct readResult {
    bool completed = false;
    size_t n = 0;
    Error err;
  };
  IOResult read(std::span<uint8_t> p, bool wait);
  Error handleStreamFrameImpl(wire::StreamFramePtr f, bool wakeNow);
  readResult readLocked(std::span<uint8_t> p, std::unique_lock<std::mutex>& lock, bool wait);
  void dequeueNextFrame();
  // Gives back the current piece and every stored one: called when no read can return data
  // any more.
  void releaseBufferedData();
  // After the receive side finished other than by reading: with no lock held.
  void completeAbandoned();
  // mutex held; the stream can no longer be read. Whether the caller is to complete the
  // abandoned stream now (completed), or a reader still reporting bytes will (file comment).
  bool abandonNowLocked(bool completed);
  // No lock held: a reader's AddBytesRead, and a deferred Abandon.
  void reportBytesRead(size_t n);
  // No lock held: the receive side completed.
  void reportCompleted();
  // mutex held. The callback to run for an arrival, or null (none set, or one notification
  // is pending already).
  std::shared_ptr<const ReadyCallback> takeNotificationLocked();

  std::mutex readMutex;  // held by the one reader inside Read

  std::mutex mutex;
  std::condition_variable readCond;  // signalled under mutex on every change a reader awaits

  const protocol::StreamID streamID;
  const std::shared_ptr<streamSenderLink> sender;
  const std::function<void()> onStreamCompletedImpl;

  frameSorter frameQueue;
  ByteCount finalOffset = protocol::MaxByteCount;  // MaxByteCount while unknown

  std::span<const uint8_t> currentFrame;  // the in-order piece being read; empty: none
  doneCallback currentFrameDone;
  size_t readPosInFrame = 0;
  bool currentFrameIsLast = false;  // currentFrame ends at finalOffset

  bool finRead = false;  // the end of the stream was delivered
  Error closeForShutdownErr;
  Error cancelReadErr;
  Error resetRemotelyErr;  // a StreamError

  monotime deadline;  // zero: none

  // Shared so that a call can run after the lock was released while the callback is
  // replaced; null when none is set or the stream can report nothing more.
  std::shared_ptr<const ReadyCallback> readyCallback;
  // A notification was delivered and no read has found the stream empty since.
  bool readyNotified = false;
  // A batched frame brought data that a blocked reader has not been woken for.
  bool wakePending = false;

  // Readers reporting AddBytesRead right now, with kAbandonDeferred set when the last of them
  // is to complete the abandoned stream. Incremented under mutex, decremented without it.
  static constexpr uint32_t kAbandonDeferred = uint32_t(1) << 31;
  std::atomic<uint32_t> reports{0};

  const std::shared_ptr<flowcontrol::StreamFlowController> flowController;
};

// A receive stream that owns its flow controller (or shares it with the stream's send half).
std::shared_ptr<receiveStream> newReceiveStream(
    protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
    std::shared_ptr<flowcontrol::StreamFlowController> flowController);

}  // namespace quic
