/*
 * Runs one thread that does the socket writes for its queues: run picks the queue at the head of
 * the ready list, takes one entry under the writer's mutex, writes it unlocked, then relocks for
 * the bookkeeping. Queues are linked through their own fields into two lists, all_ for the
 * registered ones and the ready list for those to be served. A sender stores its entry and calls
 * readyLocked in one critical section, then calls wakeWriter after unlocking if told to. Closers
 * sleep on drainedCv_ until the writer has let go of their queue.
 */
#include "quic/socket_writer.h"

#include "quic/sys_conn_oob.h"

namespace quic {

// mu_ is bound through writer_, not w, which has been moved from by then; this relies on writer_
// being declared before mu_.
writerQueue::writerQueue(std::shared_ptr<socketWriter> w)
    : writer_(std::move(w)), mu_(writer_->mu_) {}

writerQueue::~writerQueue() = default;

void writerQueue::registerLocked() {
  socketWriter& w = *writer_;
  // A queue that registers while Close is still joining sees closed_ false and joins all_; the
  // final walk in Close then stops it.
  if (w.closed_) {
    stopped_ = true;
    return;
  }
  allNext_ = w.all_;
  if (w.all_) w.all_->allPrev_ = this;
  w.all_ = this;
  registered_ = true;
}

void writerQueue::unregister(std::unique_lock<std::mutex>& lock) {
  socketWriter& w = *writer_;
  // Inside this queue's own callback the writer is on this very write: nothing to wait for.
  if (!onWriterThread()) w.drainedCv_.wait(lock, [&] { return !writing_; });
  if (inReady_) w.removeReadyLocked(this);
  if (!registered_) return;
  if (allPrev_) {
    allPrev_->allNext_ = allNext_;
  } else {
    w.all_ = allNext_;
  }
  if (allNext_) allNext_->allPrev_ = allPrev_;
  allPrev_ = allNext_ = nullptr;
  registered_ = false;
}

// The caller sets closing_ first: after a write, run signals drainedCv_ for closing queues only.
void writerQueue::drainLocked(std::unique_lock<std::mutex>& lock) {
  socketWriter& w = *writer_;
  if (inReady_ && w.readyHead_ != this) {
    w.removeReadyLocked(this);
    w.pushReadyLocked(this, true);
  }
  w.drainedCv_.wait(lock, [&] { return !writing_ && (countLocked() == 0 || stopped_); });
}

void writerQueue::stopLocked() {
  stopped_ = true;
  dropAllLocked();
  if (inReady_) writer_->removeReadyLocked(this);
}

bool writerQueue::readyLocked() {
  socketWriter& w = *writer_;
  if (!inReady_) w.pushReadyLocked(this, closing_);
  // An idle writer has an empty ready list, so it sleeps on cv_ and needs exactly one notify;
  // a busy or already woken one finds this queue when it looks next.
  if (!w.idle_ || w.wakePending_) return false;
  w.wakePending_ = true;
  w.stats_.Wakeups++;
  return true;
}

void writerQueue::wakeWriter() { writer_->cv_.notify_one(); }

// Reads threadID_ without the mutex: it is set once, in the writer's constructor, before a queue
// can refer to the writer.
bool writerQueue::onWriterThread() const {
  return std::this_thread::get_id() == writer_->threadID_;
}

socketWriter::socketWriter(std::shared_ptr<rawConn> conn) : conn_(std::move(conn)) {
  // Holds run at its first lock until threadID_ is stored, so no callback can compare against an
  // unset id.
  std::lock_guard lock(mu_);
  thread_ = std::jthread([this] { run(); });
  threadID_ = thread_.get_id();
}

socketWriter::~socketWriter() { Close(); }

std::shared_ptr<socketWriter> newSocketWriter(std::shared_ptr<rawConn> conn) {
  return std::make_shared<socketWriter>(std::move(conn));
}

void socketWriter::Close() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // While the thread runs its id cannot belong to another thread.
    if (std::this_thread::get_id() == threadID_) fatal("socketWriter.Close on its own thread");
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined without the mutex, which run needs in order to finish its write and see stopping_.
  thread_.join();
  std::lock_guard lock(mu_);
  closed_ = true;
  for (writerQueue* q = all_; q != nullptr; q = q->allNext_) {
    q->stopped_ = true;
    q->dropAllLocked();
    q->inReady_ = false;
    q->readyPrev_ = q->readyNext_ = nullptr;
  }
  readyHead_ = readyTail_ = nullptr;
  drainedCv_.notify_all();
}

socketWriterStats socketWriter::stats() {
  std::lock_guard lock(mu_);
  return stats_;
}

// The queue must not be in the list yet, since its links are overwritten.
void socketWriter::pushReadyLocked(writerQueue* q, bool front) {
  q->inReady_ = true;
  if (readyHead_ == nullptr) {
    q->readyPrev_ = q->readyNext_ = nullptr;
    readyHead_ = readyTail_ = q;
  } else if (front) {
    q->readyPrev_ = nullptr;
    q->readyNext_ = readyHead_;
    readyHead_->readyPrev_ = q;
    readyHead_ = q;
  } else {
    q->readyNext_ = nullptr;
    q->readyPrev_ = readyTail_;
    readyTail_->readyNext_ = q;
    readyTail_ = q;
  }
}

void socketWriter::removeReadyLocked(writerQueue* q) {
  if (q->readyPrev_) {
    q->readyPrev_->readyNext_ = q->readyNext_;
  } else {
    readyHead_ = q->readyNext_;
  }
  if (q->readyNext_) {
    q->readyNext_->readyPrev_ = q->readyPrev_;
  } else {
    readyTail_ = q->readyPrev_;
  }
  q->readyPrev_ = q->readyNext_ = nullptr;
  q->inReady_ = false;
}

void socketWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!stopping_ && readyHead_ == nullptr) {
      idle_ = true;
      cv_.wait(lock);
      idle_ = false;
    }
    wakePending_ = false;
    if (stopping_) return;
    // One entry of the first queue, which then goes to the back (a closing queue stays in
    // front until it is drained).
    writerQueue* q = readyHead_;
    removeReadyLocked(q);
    // With A holding three entries and B one, the order is A1, B1, A2, A3: A goes behind B after
    // its first entry.
    q->takeLocked();
    q->writing_ = true;
    if (q->countLocked() > 0) pushReadyLocked(q, q->closing_);
    lock.unlock();
    Error err = q->writeTaken();
    lock.lock();
    // Failed writes count too.
    stats_.Writes++;
    if (q->completeLocked(err)) {
      lock.unlock();
      q->finishWrite(err);
      lock.lock();
    }
    // Cleared under the mutex, so a waiting closer cannot destroy the queue before closing_ is
    // read below.
    q->writing_ = false;
    if (q->closing_) drainedCv_.notify_all();
  }
}

endpointQueue::endpointQueue(std::shared_ptr<socketWriter> w, size_t capacity,
                             errorFunc onWriteError)
    : writerQueue(std::move(w)), onWriteError_(std::move(onWriteError)) {
  // Ring positions are taken modulo the slot count, so zero would divide by zero.
  if (capacity == 0) fatal("endpointQueue: capacity must be at least 1");
  slots_.resize(capacity);
  std::lock_guard lock(mu_);
  // Registered here, not in the base constructor, because the writer's Close may call
  // dropAllLocked on any registered queue.
  registerLocked();
}

endpointQueue::~endpointQueue() { Close(); }

bool endpointQueue::TrySend(outgoingPacket p) {
  std::unique_lock lock(mu_);
  if (stopped_ || closing_ || count_ == slots_.size()) {
    lock.unlock();
    return false;  // p and its buffer go here
  }
  // With 4 slots, head_ 3 and count_ 2, slots 3 and 0 are in use and p goes to (3 + 2) % 4 = 1.
  slots_[(head_ + count_) % slots_.size()] = std::move(p);
  count_++;
  bool notify = readyLocked();
  lock.unlock();
  if (notify) wakeWriter();
  return true;
}

void endpointQueue::Close() {
  std::unique_lock lock(mu_);
  closing_ = true;
  dropAllLocked();
  unregister(lock);
}

// Frees the slot before the write, so with capacity 1 one datagram can be going out while another
// is queued.
void endpointQueue::takeLocked() {
  taken_ = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  count_--;
}

Error endpointQueue::writeTaken() {
  std::span<const uint8_t> bytes;
  if (taken_.buf) {
    bytes = taken_.buf->Data();
  } else if (taken_.shared) {
    bytes = *taken_.shared;
  }
  auto r = writer_->conn()->WritePacket(bytes, taken_.to, OOB(taken_.info).bytes());
  // Released only after the write, as bytes points into them; to, info and tag stay for the error
  // callback.
  taken_.buf.reset();
  taken_.shared.reset();
  return r.error();
}

// Testing the callback here keeps finishWrite from calling an empty function, which would throw.
bool endpointQueue::completeLocked(const Error& err) { return err && onWriteError_; }

void endpointQueue::finishWrite(const Error& err) { onWriteError_(taken_, err); }

// Leaves taken_ alone, since the writer thread may be using it unlocked.
void endpointQueue::dropAllLocked() {
  while (count_ > 0) {
    slots_[head_] = outgoingPacket{};
    head_ = (head_ + 1) % slots_.size();
    count_--;
  }
}

}  // namespace quic
