#include "quic/receive_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quic {

receiveStream::receiveStream(protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
                             std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                             std::function<void()> onStreamCompletedImpl)
    : streamID(streamID),
      sender(std::move(sender)),
      onStreamCompletedImpl(std::move(onStreamCompletedImpl)),
      flowController(std::move(flowController)) {}

receiveStream::~receiveStream() {
  // frameQueue gives back its stored pieces when it is destroyed.
  currentFrameDone();
}

std::shared_ptr<receiveStream> newReceiveStream(
    protocol::StreamID streamID, std::shared_ptr<streamSenderLink> sender,
    std::shared_ptr<flowcontrol::StreamFlowController> flowController) {
  return std::make_shared<receiveStream>(streamID, std::move(sender), std::move(flowController));
}

IOResult receiveStream::Read(std::span<uint8_t> p) { return read(p, true); }

IOResult receiveStream::TryRead(std::span<uint8_t> p) { return read(p, false); }

IOResult receiveStream::read(std::span<uint8_t> p, bool wait) {
  std::unique_lock reader(readMutex, std::defer_lock);
  if (wait) {
    reader.lock();
  } else if (!reader.try_lock()) {
    return {0, nullptr};  // another reader is inside Read: nothing for this call
  }
  std::unique_lock lock(mutex);
  readResult r = readLocked(p, lock, wait);
  // One report for the whole call rather than one per piece: fewer trips through the flow
  // controllers' locks. A reset cannot arrive between two copies of one call (the lock is
  // only released while nothing was copied yet), so the check is the same as per piece.
  const bool report = r.n > 0 && !resetRemotelyErr;
  // Counted under mutex, where an abandon decides whether to wait for the reports.
  if (report) reports.fetch_add(1, std::memory_order_relaxed);
  // The end was read: nothing more will be notified.
  std::shared_ptr<const ReadyCallback> dropped = finRead ? std::move(readyCallback) : nullptr;
  lock.unlock();
  reader.unlock();

  // No lock of the stream is held from here on: the flow controller's window updates go to
  // the connection, and the completion may delete the stream from its map.
  if (report) reportBytesRead(r.n);
  if (r.completed) reportCompleted();
  return {r.n, std::move(r.err)};
}

void receiveStream::reportBytesRead(size_t n) {
  if (streamSenderLink::use u = sender->enter()) flowController->AddBytesRead(ByteCount(n));
  // The last report of a deferred abandon makes it (no lock: this runs once per Read).
  if (reports.fetch_sub(1, std::memory_order_acq_rel) - 1 == kAbandonDeferred) {
    reports.store(0, std::memory_order_relaxed);
    completeAbandoned();
  }
}

void receiveStream::reportCompleted() {
  if (onStreamCompletedImpl) {
    onStreamCompletedImpl();
  } else {
    sender->onStreamCompleted(streamID);
  }
}

bool receiveStream::abandonNowLocked(bool completed) {
  if (!completed) return false;
  // No report starts any more (reading has ended), so the count only falls meanwhile: either
  // the deferral is recorded while reports are running, or there are none left.
  uint32_t s = reports.load(std::memory_order_acquire);
  while (s != 0) {
    if (reports.compare_exchange_weak(s, s | kAbandonDeferred, std::memory_order_acq_rel)) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const ReadyCallback> receiveStream::takeNotificationLocked() {
  if (!readyCallback || readyNotified) return nullptr;
  readyNotified = true;
  return readyCallback;
}

receiveStream::readResult receiveStream::readLocked(std::span<uint8_t> p,
                                                    std::unique_lock<std::mutex>& lock, bool wait) {
  if (finRead) return {false, 0, ErrEOF};
  if (cancelReadErr) return {false, 0, cancelReadErr};
  if (resetRemotelyErr) return {false, 0, resetRemotelyErr};
  if (closeForShutdownErr) return {false, 0, closeForShutdownErr};

  size_t bytesRead = 0;
  // The clock is read once per call and again after each wait: copying between two readings
  // takes no time worth a deadline.
  monotime now;
  bool haveNow = false;
  while (bytesRead < p.size()) {
    if (currentFrame.empty() || readPosInFrame >= currentFrame.size()) dequeueNextFrame();
    // A read never waits once it has data. Having found the stream empty, it re-arms the
    // readiness notification.
    if (currentFrame.empty() && bytesRead > 0) {
      readyNotified = false;
      return {false, bytesRead, closeForShutdownErr};
    }

    for (;;) {
      if (closeForShutdownErr) return {false, bytesRead, closeForShutdownErr};
      if (cancelReadErr) return {false, bytesRead, cancelReadErr};
      if (resetRemotelyErr) return {false, bytesRead, resetRemotelyErr};
      const bool hasDeadline = !IsZero(deadline);
      if (hasDeadline) {
        if (!haveNow) {
          now = platform::base::Now();
          haveNow = true;
        }
        if (now >= deadline) return {false, bytesRead, errDeadline};
      }
      if (!currentFrame.empty() || currentFrameIsLast) break;

      readyNotified = false;
      if (!wait) return {false, bytesRead, nullptr};
      if (hasDeadline) {
        readCond.wait_until(lock, deadline);
      } else {
        readCond.wait(lock);
      }
      haveNow = false;
      if (currentFrame.empty()) dequeueNextFrame();
    }

    if (readPosInFrame > currentFrame.size()) {
      return {false, bytesRead,
              Errorf("BUG: readPosInFrame ({}) > frame.DataLen ({}) in stream.Read", readPosInFrame,
                     currentFrame.size())};
    }
    const size_t m = std::min(p.size() - bytesRead, currentFrame.size() - readPosInFrame);
    if (m > 0) std::memcpy(p.data() + bytesRead, currentFrame.data() + readPosInFrame, m);
    readPosInFrame += m;
    bytesRead += m;

    if (readPosInFrame >= currentFrame.size() && currentFrameIsLast) {
      finRead = true;
      currentFrame = {};
      currentFrameDone();
      return {true, bytesRead, ErrEOF};
    }
  }
  return {false, bytesRead, nullptr};
}

void receiveStream::dequeueNextFrame() {
  currentFrameDone();  // gives back the piece just finished
  frameSorterPopResult next = frameQueue.Pop();
  currentFrame = next.Data;
  currentFrameDone = std::move(next.DoneCb);
  currentFrameIsLast = next.Offset + ByteCount(next.Data.size()) >= finalOffset;
  readPosInFrame = 0;
}

void receiveStream::releaseBufferedData() {
  currentFrame = {};
  readPosInFrame = 0;
  currentFrameDone();
  frameQueue = newFrameSorter();  // the old sorter gives back its pieces
}

void receiveStream::completeAbandoned() {
  // The bytes received but never read still count against the connection's window.
  if (streamSenderLink::use u = sender->enter()) flowController->Abandon();
  reportCompleted();
}

Error receiveStream::handleStreamFrame(wire::StreamFramePtr frame) {
  return handleStreamFrameImpl(std::move(frame), true);
}

Error receiveStream::handleStreamFrameBatched(wire::StreamFramePtr frame) {
  return handleStreamFrameImpl(std::move(frame), false);
}

void receiveStream::wakeReader() {
  std::lock_guard lock(mutex);
  if (!wakePending) return;
  wakePending = false;
  readCond.notify_one();
}

Error receiveStream::handleStreamFrameImpl(wire::StreamFramePtr frame, bool wakeNow) {
  if (frame == nullptr) fatal("receiveStream: handleStreamFrame called without a frame");
  bool completed = false;
  std::shared_ptr<const ReadyCallback> notify;
  {
    std::lock_guard lock(mutex);
    const ByteCount maxOffset = frame->Offset + frame->DataLen();
    // On every early return the frame handle goes out of scope and gives the frame back.
    if (Error err = flowController->UpdateHighestReceived(maxOffset, frame->Fin)) return err;
    bool newlyFinal = false;
    if (frame->Fin) {
      newlyFinal = finalOffset == protocol::MaxByteCount;
      finalOffset = maxOffset;
    }
    if (cancelReadErr) {
      completed = abandonNowLocked(newlyFinal);
    } else if (resetRemotelyErr || closeForShutdownErr) {
      // Nothing can be read any more; the frame is given back at once.
    } else {
      const std::span<const uint8_t> data(frame->Data);
      const ByteCount offset = frame->Offset;
      // The callback owns the frame: running or dropping it gives the frame back.
      if (Error err =
              frameQueue.Push(data, offset, [f = std::move(frame)]() mutable { f.reset(); })) {
        return err;
      }
      if (wakeNow) {
        readCond.notify_one();
      } else {
        wakePending = true;
      }
      notify = takeNotificationLocked();
    }
  }
  // Unlocked: the stream's locks are released before anything leaves the stream.
  if (completed) completeAbandoned();
  if (notify) (*notify)();
  return nullptr;
}

Error receiveStream::handleResetStreamFrame(const wire::ResetStreamFrame& f) {
  bool completed = false;
  std::shared_ptr<const ReadyCallback> notify;
  {
    std::lock_guard lock(mutex);
    if (closeForShutdownErr) return nullptr;
    if (Error err = flowController->UpdateHighestReceived(f.FinalSize, true)) return err;
    const bool newlyFinal = finalOffset == protocol::MaxByteCount;
    finalOffset = f.FinalSize;
    // A repeated RESET_STREAM only has its final size checked.
    if (resetRemotelyErr) return nullptr;
    resetRemotelyErr = StreamError{.StreamID = streamID, .ErrorCode = f.ErrorCode, .Remote = true};
    releaseBufferedData();
    readCond.notify_one();
    // With the final size known before (a FIN arrived), the stream completed already if the
    // end was read or the read was cancelled; otherwise this reset is its end. Leaving it
    // unreported would keep the stream in the map for good and, for a peer stream, withhold
    // the MAX_STREAMS credit its slot should give back.
    completed = abandonNowLocked(newlyFinal || (!finRead && !cancelReadErr));
    // Always notified, and the last notification: nothing can be read any more.
    notify = std::move(readyCallback);
  }
  // Unlocked: the stream's locks are released before anything leaves the stream.
  if (completed) completeAbandoned();
  if (notify) (*notify)();
  return nullptr;
}

void receiveStream::CancelRead(StreamErrorCode code) {
  bool completed = false;
  std::shared_ptr<const ReadyCallback> dropped;  // the application's own doing: not notified
  {
    std::lock_guard lock(mutex);
    // After shutdown nothing is sent or reported: the connection is closed, or (0-RTT
    // rejected) the same ID may already name a new stream.
    if (finRead || cancelReadErr || resetRemotelyErr || closeForShutdownErr) return;
    cancelReadErr = StreamError{.StreamID = streamID, .ErrorCode = code, .Remote = false};
    releaseBufferedData();
    readCond.notify_one();
    completed = abandonNowLocked(finalOffset != protocol::MaxByteCount);
    dropped = std::move(readyCallback);
  }
  // Unlocked: the stream's locks are released before anything leaves the stream.
  sender->queueControlFrame(wire::StopSendingFrame{.StreamID = streamID, .ErrorCode = code});
  if (completed) completeAbandoned();
}

void receiveStream::SetReadReadyCallback(ReadyCallback cb) {
  std::shared_ptr<const ReadyCallback> next =
      cb ? std::make_shared<const ReadyCallback>(std::move(cb)) : nullptr;
  std::shared_ptr<const ReadyCallback> old;
  {
    std::lock_guard lock(mutex);
    // A stream that can report nothing more keeps no callback (it would only hold what the
    // callback captures).
    const bool over = finRead || cancelReadErr || resetRemotelyErr || closeForShutdownErr;
    old = std::exchange(readyCallback, over ? nullptr : std::move(next));
    readyNotified = false;
  }
  // The old callback and its captures go with no lock held: their destructors may call back.
}

Error receiveStream::SetReadDeadline(monotime t) {
  std::lock_guard lock(mutex);
  deadline = t;
  readCond.notify_one();  // a waiting reader re-evaluates the new deadline
  return nullptr;
}

void receiveStream::closeForShutdown(Error err) {
  std::shared_ptr<const ReadyCallback> notify;
  {
    std::lock_guard lock(mutex);
    closeForShutdownErr = std::move(err);
    releaseBufferedData();
    readCond.notify_one();
    // Always notified, and the last notification.
    notify = std::move(readyCallback);
  }
  // Unlocked: the callback runs with no lock of the stream held.
  if (notify) (*notify)();
}

ByteCount receiveStream::getWindowUpdate() {
  // The flow controller guards its receive side itself.
  return flowController->GetWindowUpdate();
}

}  // namespace quic
