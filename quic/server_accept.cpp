// The server's accept queue and the records of its connections.
//
// No thread waits for a connection: each new connection gets a record with three callbacks on
// its contexts (ready for Accept, handshake over, ended). The callbacks run on the
// connection's loop thread inside the cancellation and must not block; they only change the
// record, the accept queue and the counters under `mutex`. Records are made and freed on the
// packet thread (or after it has ended), so a callback's registration and its destruction
// never race: an ended connection's record is handed to the packet thread, which frees it
// (its callbacks with it) at its next wake-up.

#include <algorithm>
#include <utility>

#include "quic/server.h"

namespace quic {

struct baseServer::connEntry {
  std::shared_ptr<quicConn> conn;
  // Guarded by the server's mutex.
  bool handshakePending = true;  // counted in pendingHandshakes
  bool queued = false;           // in acceptQueue
  bool taken = false;            // handed out by Accept
  bool ended = false;            // its Context was cancelled
  // Touched by the packet thread only (and after it ended).
  std::optional<callback> onEnd, onHandshake, onReady;
};

Result<std::shared_ptr<EarlyConnection>> baseServer::accept(const platform::task::Context& ctx) {
  std::shared_ptr<connEntry> e;
  {
    std::unique_lock lock(mutex);
    acceptCv.wait(lock, ctx.StopToken(), [&] { return closed || !acceptQueue.empty(); });
    if (closed) return serverError;
    if (acceptQueue.empty()) return ctx.Err();
    e = std::move(acceptQueue.front());
    acceptQueue.pop_front();
    takeLocked(*e);
  }
  return std::shared_ptr<EarlyConnection>(e->conn);
}

void baseServer::trackNewConn(const std::shared_ptr<quicConn>& c) {
  auto e = std::make_shared<connEntry>();
  e->conn = c;
  {
    std::lock_guard lock(mutex);
    tracked.emplace(c.get(), e);
    pendingHandshakes.fetch_add(1, std::memory_order_relaxed);
  }
  // A context cancelled already runs its callback here, at once: the end first, so that a
  // connection that is over is never queued for Accept.
  std::weak_ptr<connEntry> w = e;
  e->onEnd.emplace(c->Context().StopToken(), std::function<void()>([this, w] { connEnded(w); }));
  e->onHandshake.emplace(c->HandshakeComplete().StopToken(),
                         std::function<void()>([this, w] { connHandshakeDone(w); }));
  platform::task::Context ready = deps.acceptEarly ? c->earlyConnReady() : c->HandshakeComplete();
  e->onReady.emplace(ready.StopToken(), std::function<void()>([this, w] { connReady(w); }));
}

void baseServer::connReady(const std::weak_ptr<connEntry>& w) {
  auto e = w.lock();
  if (!e) return;
  // Cancelled with a close error: the connection ended before it became ready. Asked outside
  // the lock, which never orders before a connection's own.
  const platform::task::Context ready =
      deps.acceptEarly ? e->conn->earlyConnReady() : e->conn->HandshakeComplete();
  if (ready.Err() != platform::task::ErrCanceled || e->conn->Context().Err()) return;
  std::lock_guard lock(mutex);
  if (closed || e->ended || e->queued || e->taken) return;
  e->queued = true;
  acceptQueue.push_back(e);
  connQueueLen.fetch_add(1, std::memory_order_relaxed);
  acceptCv.notify_one();
}

void baseServer::connHandshakeDone(const std::weak_ptr<connEntry>& w) {
  auto e = w.lock();
  if (!e) return;
  std::lock_guard lock(mutex);
  if (!e->handshakePending) return;
  e->handshakePending = false;
  pendingHandshakes.fetch_sub(1, std::memory_order_relaxed);
}

void baseServer::takeLocked(connEntry& e) {
  e.queued = false;
  e.taken = true;
  connQueueLen.fetch_sub(1, std::memory_order_relaxed);
}

void baseServer::connEnded(const std::weak_ptr<connEntry>& w) {
  auto e = w.lock();
  if (!e) return;
  {
    std::lock_guard lock(mutex);
    if (e->ended) return;
    e->ended = true;
    if (e->queued) {
      e->queued = false;
      acceptQueue.erase(std::find(acceptQueue.begin(), acceptQueue.end(), e));
      connQueueLen.fetch_sub(1, std::memory_order_relaxed);
    }
    if (e->handshakePending) {
      e->handshakePending = false;
      pendingHandshakes.fetch_sub(1, std::memory_order_relaxed);
    }
    auto it = tracked.find(e->conn.get());
    if (it == tracked.end()) return;  // freed by Close already
    ended.push_back(std::move(it->second));
    tracked.erase(it);
    hasEnded.store(true, std::memory_order_release);
  }
  // The packet thread frees the record; if its queue is full it is busy and frees it soon.
  (void)receivedPackets.TrySend(receivedPacket{});
}

void baseServer::freeEnded() {
  if (!hasEnded.load(std::memory_order_acquire)) return;
  std::vector<std::shared_ptr<connEntry>> done;
  {
    std::lock_guard lock(mutex);
    done.swap(ended);
    hasEnded.store(false, std::memory_order_relaxed);
  }
  // Destroying a callback waits for a run in progress on another thread; that run takes only
  // `mutex`, which is not held here.
  done.clear();
}

void baseServer::freeAll() {
  std::vector<std::shared_ptr<connEntry>> all;
  {
    std::lock_guard lock(mutex);
    all.swap(ended);
    for (auto& [c, e] : tracked)
      all.push_back(std::move(e));
    tracked.clear();
    for (auto& e : acceptQueue) {
      e->queued = false;
      connQueueLen.fetch_sub(1, std::memory_order_relaxed);
    }
    acceptQueue.clear();
  }
  // The callbacks go first, while `all` keeps each record alive: none runs after this.
  for (auto& e : all) {
    e->onReady.reset();
    e->onHandshake.reset();
    e->onEnd.reset();
  }
}

}  // namespace quic
