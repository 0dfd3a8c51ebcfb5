#pragma once
// The sending half of a stream: the whole of an own unidirectional stream and the send side of
// every bidirectional one.
//
// The application writes through SendStream from its own threads; the framer pulls STREAM
// frames with popStreamFrame on the connection's event loop; the sent-packet handler hands
// those frames back through OnAcked / OnLost; the connection delivers STOP_SENDING and
// MAX_STREAM_DATA. The stream buffers at most one frame buffer (1452 bytes) of the
// application's data; a larger Write blocks while the framer copies straight from the caller's
// buffer into STREAM frames, so each byte of application data is copied into a frame once.
//
// Lifetime: a stream is made by newSendStream and shared: every popped frame carries a
// shared_ptr to it as its FrameHandler, so a sent packet keeps the stream alive until its frames
// come back. The stream reaches its connection only through the shared sender link, which the
// connection disconnects when it closes: calls made after that are dropped. Frames that come
// back after the stream was reset or shut down, and after completion, never reach the sender.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/ackhandler/frame.h"
#include "internal/flowcontrol/interface.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/wire/frame.h"
#include "internal/wire/stream_frame.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/base/time.h"
#include "platform/task/context.h"
#include "quic/stream_interfaces.h"
#include "quic/stream_sender.h"

namespace quic {

// Threads and locks: `mutex` guards every mutable field. Application threads call Write,
// Close, CancelWrite, SetWriteDeadline and Context, any number at once (one Write runs at a
// time; others wait for it); all other methods run on the connection's event loop. Calls into
// the sender are made with `mutex` released (each such place says "unlocked"), so the framer may
// hold its own lock while it calls popStreamFrame (lock order: framer, then this stream's
// mutex). The flow controller's send side
// is used on the event loop only. Context cancellation callbacks run without `mutex` held.
class sendStream final : public sendStreamI,
                         public ackhandler::FrameHandler,
                         public std::enable_shared_from_this<sendStream> {
 public:
  // Use newSendStream: popStreamFrame needs the stream to be owned by a shared_ptr.
  // onStreamCompletedImpl, when set, is told of the send side's completion instead of the
  // sender (the half of a bidirectional stream tells its stream), with no lock of this half held.
  sendStream(protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
             std::shared_ptr<flowcontrol::StreamFlowController> flowController,
             std::function<void()> onStreamCompletedImpl = nullptr);
  sendStream(const sendStream&) = delete;
  sendStream& operator=(const sendStream&) = delete;

  // SendStream (application threads).

  // Resets the stream: RESET_STREAM with code and the final size of the data handed out in
  // frames so far. Data not yet framed is dropped. A second cancel (or one after STOP_SENDING)
  // does nothing, and so does a cancel after closeForShutdown.
  void CancelWrite(StreamErrorCode code) override;
  // Sends a FIN after the data written so far. Errors: "close called for canceled stream %d"
  // after a reset; no error after shutdown (and nothing is done).
  Error Close() override;
  // Cancelled on Close (with platform::task::ErrCanceled), on reset (the StreamError) and on
  // shutdown (the close error).
  platform::task::Context Context() override { return ctx; }
  // The deadline of Write (steady clock); zero removes it. Wakes a blocked Write. Never fails.
  Error SetWriteDeadline(monotime t) override;
  protocol::StreamID StreamID() const override { return streamID; }
  // Queues p for sending. Returns at once when p fits, together with data already buffered, into
  // one 1452-byte frame buffer (p is copied); otherwise blocks until the framer has taken enough
  // of p for the rest to fit. Errors: "write on closed stream %d" after Close; the StreamError
  // after a reset or STOP_SENDING; the shutdown error; errDeadline when the deadline passes (n
  // counts the bytes taken so far; the rest is dropped). When Write returns, the stream holds no
  // reference to p.
  IOResult Write(std::span<const uint8_t> p) override;

  // sendStreamI (event loop).

  // The connection closes: Write fails with err (not null), nothing more is sent or queued (a
  // later cancel included), completion is not reported, frames coming back are ignored. Queued and
  // lost frames go back to the pool.
  void closeForShutdown(Error err) override;
  // The peer asked us to stop: answered like CancelWrite with the peer's code (Remote set).
  void handleStopSendingFrame(const wire::StopSendingFrame& f) override;
  // Whether there is anything to send (data, a lost frame or a FIN).
  bool hasData() override;
  // The next STREAM frame, at most maxBytes long on the wire (with its length field): lost
  // frames first (split when they do not fit), then buffered data, then data straight from a
  // blocked Write's buffer, within the flow-control window. ok is false when nothing fits or
  // nothing is due; hasMoreData tells the framer to keep the stream queued. Queues
  // STREAM_DATA_BLOCKED when the stream is newly blocked by its own window.
  popStreamFrameResult popStreamFrame(ByteCount maxBytes, protocol::VersionNumber v) override;
  // The peer raised the stream's send limit (MAX_STREAM_DATA or its initial window).
  void updateSendWindow(ByteCount limit) override;

  // FrameHandler (event loop). f must hold a STREAM frame of this stream (anything else is a
  // programming error: fatal).

  // Drops the frame (back to its pool); when it was the last one outstanding after the FIN,
  // reports completion to the sender, once.
  void OnAcked(wire::Frame f) override;
  // Keeps the frame for retransmission ahead of new data.
  void OnLost(wire::Frame f) override;

 private:
  // Lost STREAM frames, oldest first. A vector read from `head`, emptied (keeping its storage)
  // once everything was taken, so that a steady flow of losses allocates nothing.
  struct frameQueue {
    std::vector<wire::StreamFramePtr> frames;
    size_t head = 0;

    bool empty() const { return head == frames.size(); }
    wire::StreamFramePtr& front() { return frames[head]; }
    wire::StreamFramePtr popFront();
    void pushBack(wire::StreamFramePtr f) { frames.push_back(std::move(f)); }
    // Moves every frame out (into the caller's storage, released there without a lock).
    std::vector<wire::StreamFramePtr> takeAll();
  };

  // What a pop decided besides the frame; acted on after `mutex` is released.
  struct popEffects {
    bool wakeWriter = false;
    ByteCount blockedAt = -1;  // >= 0: queue STREAM_DATA_BLOCKED at this limit
  };

  void cancelWriteImpl(StreamErrorCode code, bool remote);
  // mutex held. Moves the unsent and lost frames out, to be released by the caller once it
  // released the lock.
  std::vector<wire::StreamFramePtr> takePendingData();
  // No lock held: the send side completed.
  void reportCompleted();

  // Locked helpers.
  bool canBufferStreamFrame() const;
  wire::StreamFramePtr popNewOrRetransmittedStreamFrame(ByteCount maxBytes,
                                                        protocol::VersionNumber v, bool& more,
                                                        popEffects& fx);
  wire::StreamFramePtr popNewStreamFrame(ByteCount maxBytes, ByteCount window,
                                         protocol::VersionNumber v, bool& more, popEffects& fx);
  void getDataForWriting(wire::StreamFrame& f, ByteCount n, popEffects& fx);
  // Takes a frame returned by the sent-packet handler; the STREAM frame inside.
  static wire::StreamFramePtr streamFrameOf(wire::Frame& f);
  void decrementOutstanding();

  std::mutex mutex;
  // Wakes the running Write (progress, reset, shutdown, deadline change) and Writes waiting for
  // their turn. Every wait re-checks the state under `mutex`, so no wake-up is lost.
  std::condition_variable writeCond;

  int64_t numOutstandingFrames = 0;
  frameQueue retransmissionQueue;

  platform::task::Context ctx;
  platform::task::CancelFunc ctxCancel;

  const protocol::StreamID streamID;
  const std::shared_ptr<streamSenderLink> sender;
  const std::function<void()> onStreamCompletedImpl;

  ByteCount writeOffset = 0;  // the next new byte to frame; after a reset, the final size

  Error cancelWriteErr;
  Error closeForShutdownErr;

  bool finishedWriting = false;  // Close was called
  bool finSent = false;          // a frame with FIN was handed out
  bool completed = false;        // completion was reported
  bool writing = false;          // a Write is running

  // The unsent rest of the running Write's buffer (not copied). Set only while that Write runs.
  std::span<const uint8_t> dataForWriting;
  // Copied, unsent application data in a pooled frame.
  wire::StreamFramePtr nextFrame;

  monotime deadline;  // zero: none

  const std::shared_ptr<flowcontrol::StreamFlowController> flowController;
};

// A send stream for streamID that reaches its connection through sender and sends within the
// window of flowController (shared with the receive half of a bidirectional stream).
std::shared_ptr<sendStream> newSendStream(
    protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
    std::shared_ptr<flowcontrol::StreamFlowController> flowController);

}  // namespace quic
