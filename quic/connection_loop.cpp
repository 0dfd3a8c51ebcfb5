// The event loop: starting it on a loop thread, one iteration, the timers.
//
// The loop of the design waits on several sources and serves one per round. Here the loop is a
// task that its loop thread runs when any source has work, so one iteration takes what every
// source has at that moment: the close request, the timer, "sending scheduled", the send
// queue's room and all queued datagrams. The order of work inside is the design's: replay, then
// datagrams, then (unless only datagrams that changed nothing came in) loss detection,
// keep-alive, the time-outs and sending; the deadline is re-armed at the end.

#include <algorithm>
#include <utility>

#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "internal/wire/ping_frame.h"
#include "quic/connection.h"

namespace quic {

namespace {

// A LoopTask as the connection's loop. The task exists only once LoopPool::Start returned, but
// its first iteration may already run (and other threads may want to wake it) before that: the
// iteration attaches the task itself, and a wake that finds no task yet is remembered and
// delivered on attaching (each side stores, then checks the other's store).
class taskLoop final : public connLoop {
 public:
  void Wake() override {
    if (platform::task::LoopTask* t = task.load()) {
      t->Wake();
      return;
    }
    pendingWake.store(true);
    if (platform::task::LoopTask* t = task.load()) t->Wake();
  }
  void SetDeadline(monotime d) override {
    if (platform::task::LoopTask* t = task.load()) t->SetDeadline(d);
  }
  void End() override {
    if (platform::task::LoopTask* t = task.load()) t->End();
  }
  bool OnLoopThread() const override {
    platform::task::LoopTask* t = task.load();
    return t != nullptr && t->OnLoopThread();
  }

  // From the iteration (the task is alive while it runs) and from run() (which keeps it).
  void attach(platform::task::LoopTask& t) {
    if (task.load() != nullptr) return;
    task.store(&t);
    if (pendingWake.load()) t.Wake();
  }
  void keep(std::shared_ptr<platform::task::LoopTask> t) {
    attach(*t);
    kept = std::move(t);
  }

 private:
  std::atomic<platform::task::LoopTask*> task{nullptr};
  std::atomic<bool> pendingWake{false};
  std::shared_ptr<platform::task::LoopTask> kept;  // written once by run(), before it returns
};

// t + d, saturating at the largest time point.
monotime addSaturating(monotime t, std::chrono::nanoseconds d) {
  if (d > monotime::max() - t) return monotime::max();
  return t + d;
}

}  // namespace

// ---- The timer.

monotime connectionTimer::SetTimer(monotime base, monotime ackAlarm, monotime lossTime,
                                   monotime pacing) {
  monotime d = base;
  if (!IsZero(ackAlarm) && ackAlarm < d && ackAlarm > last) d = ackAlarm;
  if (!IsZero(lossTime) && lossTime < d && lossTime > last) d = lossTime;
  if (!IsZero(pacing) && pacing < d) d = pacing;
  deadline = d;
  return d;
}

void connectionTimer::SetRead() {
  if (deadline != deadlineSendImmediately) last = deadline;
  deadline = monotime{};
}

// ---- Starting.

void connection::run(platform::task::LoopPool& loops) {
  auto adapter = std::make_shared<taskLoop>();
  runOn(adapter);
  std::shared_ptr<connection> self = shared_from_this();
  auto task = loops.Start([self, adapter](platform::task::LoopTask& t, monotime now) {
    adapter->attach(t);
    self->iterate(now);
  });
  const bool refused = task->Ended() && !ended.load();
  adapter->keep(std::move(task));
  if (refused) {
    // The pool is being destroyed and will never run the loop (it ended, or finished, first
    // otherwise): whoever waits for the connection must not wait for good.
    const Error err = NewError("connection loops stopped");
    std::vector<receivedPacket> left;
    receivedPackets.Close(left);
    handshakeCtxCancel(err);
    earlyConnReadyCancel(err);
    ctxCancel(err);
  }
}

void connection::runOn(std::shared_ptr<connLoop> l) {
  loop = std::move(l);
  loopPtr.store(loop.get());
}

void connection::wake() {
  if (connLoop* l = loopPtr.load()) l->Wake();
}

// ---- One iteration.

void connection::iterate(monotime now) {
  now_ = now;
  bool work = false;
  if (!started) {
    started = true;
    work = true;
    setUp();
  }
  if (closeRequested.load(std::memory_order_acquire)) return finish(*takeCloseRequest());

  if (timer.Expired(now)) {
    timer.SetRead();
    work = true;
  }
  if (sendingScheduled.exchange(false)) work = true;
  if (sendQueueHasRoom.exchange(false)) work = true;

  if (replayUndecryptablePackets()) work = true;
  if (processInbox()) work = true;
  // Keys that arrived with these datagrams may open packets that waited for them.
  while (!undecryptablePacketsToProcess.empty() && !closeRequested.load()) {
    if (replayUndecryptablePackets()) work = true;
  }
  wakeReaders();
  if (closeRequested.load(std::memory_order_acquire)) return finish(*takeCloseRequest());

  // Datagrams that could not be processed change no state: no timers, nothing to send.
  if (work && checkTimers(now)) {
    // A full send queue calls back once it has room again.
    if (!sendQueue_->WouldBlock()) {
      if (Error err = triggerSending(now)) closeLocal(err);
      sendQueue_->Flush();  // one wake-up of the socket's writer for all of it
    }
  }
  if (closeRequested.load(std::memory_order_acquire)) return finish(*takeCloseRequest());
  maybeResetTimer();
}

bool connection::setUp() {
  if (Error err = cryptoStreamHandler->StartHandshake()) {
    closeLocal(err);
    return false;
  }
  if (Error err = handleHandshakeEvents()) {
    closeLocal(err);
    return false;
  }
  // The client speaks first: its first flight leaves without any external trigger.
  if (perspective == protocol::PerspectiveClient) sendingScheduled.store(true);
  return true;
}

bool connection::replayUndecryptablePackets() {
  if (undecryptablePacketsToProcess.empty()) return false;
  std::vector<receivedPacket> packets = std::move(undecryptablePacketsToProcess);
  undecryptablePacketsToProcess.clear();
  bool processed = false;
  for (receivedPacket& p : packets) {
    if (closeRequested.load(std::memory_order_acquire)) break;
    if (handlePacketImpl(std::move(p))) processed = true;
  }
  return processed;  // what is left after a close goes back to its pool here
}

void connection::wakeReaders() {
  for (const std::shared_ptr<receiveStreamI>& s : readersToWake)
    s->wakeReader();
  readersToWake.clear();
}

bool connection::processInbox() {
  if (receivedPackets.Size() == 0) return false;
  receivedPackets.TakeAll(batch);
  bool processed = false;
  for (receivedPacket& p : batch) {
    if (closeRequested.load(std::memory_order_acquire)) break;
    if (handlePacketImpl(std::move(p))) processed = true;
  }
  batch.clear();  // keeps the storage; packets left after a close are released
  return processed;
}

std::optional<closeError> connection::takeCloseRequest() {
  if (!closeRequested.exchange(false, std::memory_order_acq_rel)) return std::nullopt;
  return std::move(closeRequest);
}

bool connection::checkTimers(monotime now) {
  const monotime lossTimeout = sentPacketHandler->GetLossDetectionTimeout();
  // At or after the deadline: the loop fires exactly at it under a virtual clock.
  if (!IsZero(lossTimeout) && !(now < lossTimeout)) {
    if (Error err = sentPacketHandler->OnLossDetectionTimeout()) closeLocal(err);
  }

  const monotime keepAlive = nextKeepAliveTime();
  if (!IsZero(keepAlive) && !(now < keepAlive)) {
    logger.Debugf("Sending a keep-alive PING to keep the connection alive.");
    queueFrame(wire::PingFrame{});
    keepAlivePingSent = true;
  } else if (!handshakeComplete && now - creationTime >= config->handshakeTimeout()) {
    destroyImpl(Error(qerr::HandshakeTimeoutError{}));
    return false;
  } else if ((!handshakeComplete && now - idleStart() >= config->HandshakeIdleTimeout) ||
             // At the deadline, not only after it: the timer is armed exactly there, and a
             // clock that reads exactly that time must not find the loop armed for it again.
             (handshakeComplete && !(now < nextIdleTimeoutTime()))) {
    destroyImpl(Error(qerr::IdleTimeoutError{}));
    return false;
  }
  return true;
}

monotime connection::idleStart() const {
  return std::max(lastPacketReceivedTime, firstAckElicitingPacketAfterIdleSentTime);
}

monotime connection::nextIdleTimeoutTime() const {
  return addSaturating(idleStart(), std::max(idleTimeout, 3 * rttStats.PTO(true)));
}

monotime connection::nextKeepAliveTime() const {
  if (config->KeepAlivePeriod == std::chrono::nanoseconds(0) || keepAlivePingSent ||
      !IsZero(firstAckElicitingPacketAfterIdleSentTime)) {
    return monotime{};
  }
  return addSaturating(lastPacketReceivedTime,
                       std::max(keepAliveInterval, rttStats.PTO(true) * 3 / 2));
}

void connection::maybeResetTimer() {
  monotime base;
  if (!handshakeComplete) {
    base = std::min(addSaturating(creationTime, config->handshakeTimeout()),
                    addSaturating(idleStart(), config->HandshakeIdleTimeout));
  } else {
    const monotime keepAlive = nextKeepAliveTime();
    base = IsZero(keepAlive) ? nextIdleTimeoutTime() : keepAlive;
  }
  const monotime deadline =
      timer.SetTimer(base, receivedPacketHandler->GetAlarmTimeout(),
                     sentPacketHandler->GetLossDetectionTimeout(), pacingDeadline);
  loop->SetDeadline(deadline);
}

}  // namespace quic
