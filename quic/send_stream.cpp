#include "quic/send_stream.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "internal/protocol/params.h"

namespace quic {

namespace {

// Application data the stream copies and keeps: one pooled frame buffer.
constexpr ByteCount maxBufferedData = protocol::MaxPacketBufferSize;

bool deadlinePassed(monotime deadline) {
  return !IsZero(deadline) && !(platform::base::Now() < deadline);
}

}  // namespace

wire::StreamFramePtr sendStream::frameQueue::popFront() {
  wire::StreamFramePtr f = std::move(frames[head]);
  if (++head == frames.size()) {
    frames.clear();
    head = 0;
  }
  return f;
}

std::vector<wire::StreamFramePtr> sendStream::frameQueue::takeAll() {
  std::vector<wire::StreamFramePtr> all = std::move(frames);
  frames.clear();
  head = 0;
  return all;
}

std::shared_ptr<sendStream> newSendStream(
    protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
    std::shared_ptr<flowcontrol::StreamFlowController> flowController) {
  return std::make_shared<sendStream>(streamID, std::move(sender), std::move(flowController));
}

sendStream::sendStream(protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
                       std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                       std::function<void()> onStreamCompletedImpl)
    : streamID(streamID),
      sender(std::move(sender)),
      onStreamCompletedImpl(std::move(onStreamCompletedImpl)),
      flowController(std::move(flowController)) {
  std::tie(ctx, ctxCancel) = platform::task::WithCancel(platform::task::Background());
}

void sendStream::reportCompleted() {
  if (onStreamCompletedImpl) {
    onStreamCompletedImpl();
  } else {
    sender->onStreamCompleted(streamID);
  }
}

bool sendStream::canBufferStreamFrame() const {
  size_t buffered = nextFrame ? nextFrame->Data.size() : 0;
  return ByteCount(buffered + dataForWriting.size()) <= maxBufferedData;
}

IOResult sendStream::Write(std::span<const uint8_t> p) {
  std::unique_lock lock(mutex);
  writeCond.wait(lock, [this] { return !writing; });
  writing = true;
  // Runs on every return, with the lock held: whatever of p was not taken is dropped, so the
  // stream never refers to the caller's buffer after Write returned.
  struct writeDone {
    sendStream& s;
    ~writeDone() {
      s.dataForWriting = {};
      s.writing = false;
      s.writeCond.notify_all();
    }
  } done{*this};

  if (finishedWriting) return {0, Errorf("write on closed stream {}", streamID)};
  if (cancelWriteErr) return {0, cancelWriteErr};
  if (closeForShutdownErr) return {0, closeForShutdownErr};
  if (deadlinePassed(deadline)) return {0, errDeadline};
  if (p.empty()) return {0, nullptr};

  dataForWriting = p;
  bool notified = false;
  // The framer is told once per Write, without the lock (it holds its own lock while it pops).
  // Everything it or anyone else changed meanwhile is re-checked before waiting.
  auto notify = [&] {
    notified = true;
    lock.unlock();
    sender->onHasStreamData(streamID);  // unlocked
    lock.lock();
  };
  for (;;) {
    // A reset or shutdown ends the Write even when the rest would now fit: the data would
    // never be sent.
    if (cancelWriteErr || closeForShutdownErr) break;
    // Everything was framed. This comes before the deadline check: a Write whose data was all
    // taken succeeded, even if its deadline passed before it woke up.
    if (dataForWriting.empty()) break;
    if (canBufferStreamFrame()) {
      if (!nextFrame) {
        nextFrame = wire::GetStreamFrame();
        nextFrame->StreamID = streamID;
        nextFrame->Offset = writeOffset;
        nextFrame->DataLenPresent = true;
      }
      // Within the 1452-byte capacity of the pooled buffer: no reallocation.
      nextFrame->Data.insert(nextFrame->Data.end(), dataForWriting.begin(), dataForWriting.end());
      dataForWriting = {};
      if (!notified) notify();
      return {p.size(), nullptr};
    }
    if (deadlinePassed(deadline)) return {p.size() - dataForWriting.size(), errDeadline};
    if (!notified) {
      notify();
      continue;
    }
    if (IsZero(deadline)) {
      writeCond.wait(lock);
    } else {
      writeCond.wait_until(lock, deadline);
    }
  }
  size_t n = p.size() - dataForWriting.size();
  if (n == p.size()) return {n, nullptr};
  return {n, closeForShutdownErr ? closeForShutdownErr : cancelWriteErr};
}

popStreamFrameResult sendStream::popStreamFrame(ByteCount maxBytes, protocol::VersionNumber v) {
  popEffects fx;
  popStreamFrameResult r;
  wire::StreamFramePtr f;
  {
    std::lock_guard lock(mutex);
    f = popNewOrRetransmittedStreamFrame(maxBytes, v, r.hasMoreData, fx);
    if (f) numOutstandingFrames++;
  }
  // Unlocked.
  if (fx.wakeWriter) writeCond.notify_all();
  if (fx.blockedAt >= 0) {
    sender->queueControlFrame(
        wire::StreamDataBlockedFrame{.StreamID = streamID, .MaximumStreamData = fx.blockedAt});
  }
  if (f) {
    r.frame.Frame = std::move(f);
    r.frame.Handler = shared_from_this();
    r.ok = true;
  }
  return r;
}

wire::StreamFramePtr sendStream::popNewOrRetransmittedStreamFrame(ByteCount maxBytes,
                                                                  protocol::VersionNumber v,
                                                                  bool& more, popEffects& fx) {
  more = false;
  if (cancelWriteErr || closeForShutdownErr) return nullptr;

  if (!retransmissionQueue.empty()) {
    // Lost data goes out before new data; the queue keeps what does not fit.
    more = true;
    auto [front, split] = retransmissionQueue.front()->MaybeSplitOffFrame(maxBytes, v);
    if (front) return std::move(front);
    if (split) return nullptr;  // not even one byte fits
    return retransmissionQueue.popFront();
  }

  if (dataForWriting.empty() && !nextFrame) {
    if (!finishedWriting || finSent) return nullptr;
    // Everything was framed before Close: the FIN goes alone. Such a frame exists once per
    // stream, so it does not take a 1452-byte buffer from the pool.
    wire::StreamFramePtr fin(new wire::StreamFrame());
    fin->StreamID = streamID;
    fin->Offset = writeOffset;
    fin->Fin = true;
    fin->DataLenPresent = true;
    if (fin->Length(v) > maxBytes) {
      // A budget too small even for the FIN: nothing changes, the FIN waits for a packet.
      more = true;
      return nullptr;
    }
    finSent = true;
    return fin;
  }

  ByteCount window = flowController->SendWindowSize();
  if (window == 0) {
    auto [blocked, limit] = flowController->IsNewlyBlocked();
    if (blocked) {
      fx.blockedAt = limit;
      return nullptr;
    }
    more = true;
    return nullptr;
  }

  wire::StreamFramePtr f = popNewStreamFrame(maxBytes, window, v, more, fx);
  if (!f) return nullptr;
  writeOffset += f->DataLen();
  flowController->AddBytesSent(f->DataLen());
  if (finishedWriting && dataForWriting.empty() && !nextFrame && !finSent) {
    f->Fin = true;
    finSent = true;
  }
  return f;
}

wire::StreamFramePtr sendStream::popNewStreamFrame(ByteCount maxBytes, ByteCount window,
                                                   protocol::VersionNumber v, bool& more,
                                                   popEffects& fx) {
  if (nextFrame) {
    ByteCount n = std::min(window, nextFrame->MaxDataLen(maxBytes, v));
    if (n <= 0) {
      // Not even one byte fits: the buffered frame stays as it is (an empty frame without FIN
      // cannot be sent).
      more = true;
      return nullptr;
    }
    wire::StreamFramePtr f = std::move(nextFrame);
    if (n < f->DataLen()) {
      nextFrame = wire::GetStreamFrame();
      nextFrame->StreamID = streamID;
      nextFrame->Offset = f->Offset + n;
      nextFrame->DataLenPresent = true;
      nextFrame->Data.assign(f->Data.begin() + n, f->Data.end());
      f->Data.resize(size_t(n));
    }
    // A blocked writer whose rest now fits into the buffer can copy it and return.
    if (!dataForWriting.empty() && canBufferStreamFrame()) fx.wakeWriter = true;
    more = nextFrame || !dataForWriting.empty();
    return f;
  }

  wire::StreamFramePtr f = wire::GetStreamFrame();
  f->StreamID = streamID;
  f->Offset = writeOffset;
  f->DataLenPresent = true;
  ByteCount limit = f->MaxDataLen(maxBytes, v);
  // A pooled buffer holds at most 1452 bytes, whatever budget the caller gave.
  if (limit > 0) getDataForWriting(*f, std::min({limit, window, maxBufferedData}), fx);
  more = !dataForWriting.empty() || nextFrame || finishedWriting;
  if (f->Data.empty()) return nullptr;  // the frame goes back to the pool
  return f;
}

void sendStream::getDataForWriting(wire::StreamFrame& f, ByteCount n, popEffects& fx) {
  if (size_t(n) < dataForWriting.size()) {
    f.Data.insert(f.Data.end(), dataForWriting.begin(), dataForWriting.begin() + n);
    dataForWriting = dataForWriting.subspan(size_t(n));
    if (canBufferStreamFrame()) fx.wakeWriter = true;
    return;
  }
  f.Data.insert(f.Data.end(), dataForWriting.begin(), dataForWriting.end());
  dataForWriting = {};
  fx.wakeWriter = true;
}

Error sendStream::Close() {
  {
    std::lock_guard lock(mutex);
    if (closeForShutdownErr) return nullptr;
    if (cancelWriteErr) return Errorf("close called for canceled stream {}", streamID);
    finishedWriting = true;
  }
  // Unlocked.
  ctxCancel();
  sender->onHasStreamData(streamID);  // so that the FIN gets sent
  return nullptr;
}

void sendStream::CancelWrite(StreamErrorCode code) { cancelWriteImpl(code, false); }

void sendStream::handleStopSendingFrame(const wire::StopSendingFrame& f) {
  cancelWriteImpl(f.ErrorCode, true);
}

void sendStream::cancelWriteImpl(StreamErrorCode code, bool remote) {
  Error err;
  ByteCount finalSize;
  bool newlyCompleted;
  std::vector<wire::StreamFramePtr> dropped;  // back to their pool after the unlock
  {
    std::lock_guard lock(mutex);
    // After shutdown the stream is finished for good: its connection is closed, or (0-RTT
    // rejected) has new maps in which the same ID may belong to a new stream, which a
    // RESET_STREAM or a completion report would hit instead.
    if (cancelWriteErr || closeForShutdownErr) return;
    err = StreamError{.StreamID = streamID, .ErrorCode = code, .Remote = remote};
    cancelWriteErr = err;
    numOutstandingFrames = 0;
    newlyCompleted = !completed;
    completed = true;
    // The final size covers what was handed out in frames; buffered data is never sent.
    finalSize = writeOffset;
    dropped = takePendingData();
  }
  // Unlocked.
  ctxCancel(err);
  writeCond.notify_all();
  sender->queueControlFrame(
      wire::ResetStreamFrame{.StreamID = streamID, .ErrorCode = code, .FinalSize = finalSize});
  if (newlyCompleted) reportCompleted();
}

void sendStream::closeForShutdown(Error err) {
  std::vector<wire::StreamFramePtr> dropped;  // back to their pool after the unlock
  {
    std::lock_guard lock(mutex);
    closeForShutdownErr = err;
    dropped = takePendingData();
  }
  // Unlocked.
  ctxCancel(err);
  writeCond.notify_all();
}

std::vector<wire::StreamFramePtr> sendStream::takePendingData() {
  std::vector<wire::StreamFramePtr> all = retransmissionQueue.takeAll();
  if (nextFrame) all.push_back(std::move(nextFrame));
  return all;
}

void sendStream::updateSendWindow(ByteCount limit) {
  bool hasBufferedData;
  {
    std::lock_guard lock(mutex);
    hasBufferedData = !dataForWriting.empty() || nextFrame;
    flowController->UpdateSendWindow(limit);
  }
  if (hasBufferedData) sender->onHasStreamData(streamID);  // unlocked
}

Error sendStream::SetWriteDeadline(monotime t) {
  {
    std::lock_guard lock(mutex);
    deadline = t;
  }
  writeCond.notify_all();
  return nullptr;
}

bool sendStream::hasData() {
  std::lock_guard lock(mutex);
  if (cancelWriteErr || closeForShutdownErr) return false;
  return !dataForWriting.empty() || nextFrame || !retransmissionQueue.empty() ||
         (finishedWriting && !finSent);
}

wire::StreamFramePtr sendStream::streamFrameOf(wire::Frame& f) {
  auto* sf = std::get_if<wire::StreamFramePtr>(&f);
  if (sf == nullptr || *sf == nullptr) fatal("sendStream: handed back a frame that is not STREAM");
  return std::move(*sf);
}

void sendStream::decrementOutstanding() {
  if (--numOutstandingFrames < 0) fatal("numOutStandingFrames negative");
}

void sendStream::OnAcked(wire::Frame f) {
  // Back to the pool before taking the lock.
  streamFrameOf(f).reset();
  bool newlyCompleted = false;
  {
    std::lock_guard lock(mutex);
    // After a reset the count was cleared; after shutdown nothing is reported any more.
    if (cancelWriteErr || closeForShutdownErr) return;
    decrementOutstanding();
    if (finSent && numOutstandingFrames == 0 && retransmissionQueue.empty() && !completed) {
      completed = newlyCompleted = true;
    }
  }
  if (newlyCompleted) reportCompleted();  // unlocked
}

void sendStream::OnLost(wire::Frame f) {
  wire::StreamFramePtr sf = streamFrameOf(f);
  {
    std::lock_guard lock(mutex);
    // Lost data of a reset or shut-down stream is not sent again; sf goes back to the pool.
    if (cancelWriteErr || closeForShutdownErr) return;
    sf->DataLenPresent = true;
    retransmissionQueue.pushBack(std::move(sf));
    decrementOutstanding();
  }
  sender->onHasStreamData(streamID);  // unlocked
}

}  // namespace quic
