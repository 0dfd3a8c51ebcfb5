/*
 * Routes datagrams to handlers through two tables, one keyed by connection ID and one by stateless
 * reset token, both guarded by one mutex. Lookups return shared_ptr copies, so a handler outlives
 * its own removal while a caller still uses it. Delayed work (retirement, the end of a
 * closed-connection record, the usage line) runs from the scheduler, holds the map by weak_ptr and
 * does nothing once the map is gone. Handlers are ended, and references taken out of the tables
 * are given up, without the mutex, because a handler may call the map at that point.
 */
#include "quic/packet_handler_map.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/protocol/params.h"
#include "platform/base/random.h"
#include "platform/base/time.h"
#include "quic/closed_conn.h"

namespace quic {

namespace {

// "[id1 id2 ...]", the form of an ID list in the debug lines.
std::string idList(std::span<const ConnectionID> ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) s.push_back(' ');
    s += ids[i].String();
  }
  s.push_back(']');
  return s;
}

// Each handler once, however many IDs it is registered under. Called with the map's mutex.
template <class Map, class Pred>
std::vector<std::shared_ptr<packetHandler>> distinctHandlers(const Map& m, Pred want) {
  std::vector<std::shared_ptr<packetHandler>> out;
  std::unordered_set<const packetHandler*> seen;
  m.forEach([&](const ConnectionID&, const std::shared_ptr<packetHandler>& h) {
    // A connection under IDs a and b plus a record under c gives two entries. want runs under the
    // mutex too, so it must not call the map.
    if (want(*h) && seen.insert(h.get()).second) out.push_back(h);
  });
  return out;
}

}  // namespace

// Builds the map, with a keyed hasher only when a reset key is given; a hasher that cannot be made
// is returned as the error, before any map exists.
Result<std::shared_ptr<packetHandlerMap>> newPacketHandlerMap(
    const std::optional<StatelessResetKey>& key, enqueueClosePacketFunc enqueueClosePacket,
    utils::Logger logger, std::shared_ptr<timerScheduler> scheduler) {
  std::optional<platform::crypto::HMACSHA256> hasher;
  if (key) {
    auto h = platform::crypto::HMACSHA256::New(*key);
    if (!h) return h.error();
    hasher.emplace(std::move(*h));
  }
  auto m = std::make_shared<packetHandlerMap>(packetHandlerMap::ctorKey{}, std::move(hasher),
                                              std::move(enqueueClosePacket), std::move(logger),
                                              std::move(scheduler));
  // Done here and not in the constructor: scheduleUsageLog uses weak_from_this, which is empty
  // until a shared_ptr owns the map.
  if (m->logger.Debug()) m->scheduleUsageLog();
  return m;
}

// Each table gets its own random hash key, so where an ID or token lands differs from map to map.
// Inside the initialisers' parentheses the names mean the parameters, not the members.
packetHandlerMap::packetHandlerMap(ctorKey, std::optional<platform::crypto::HMACSHA256> hasher,
                                   enqueueClosePacketFunc enqueueClosePacket, utils::Logger logger,
                                   std::shared_ptr<timerScheduler> scheduler)
    : handlers(connIDHash{sipHashKey::Random()}),
      resetTokens(resetTokenHash{sipHashKey::Random()}),
      enqueueClosePacket(std::move(enqueueClosePacket)),
      deleteRetiredConnsAfter(protocol::RetiredConnectionIDDeleteTimeout),
      statelessResetHasher(std::move(hasher)),
      logger(std::move(logger)),
      scheduler(std::move(scheduler)) {}

bool packetHandlerMap::Add(const ConnectionID& id, std::shared_ptr<packetHandler> handler) {
  bool added;
  {
    std::lock_guard lock(mutex);
    // The result is kept so that the debug line can be written after the mutex is released.
    added = handlers.tryEmplace(id, std::move(handler)).second;
  }
  if (added) {
    logger.Debugf("Adding connection ID {}.", id);
  } else {
    logger.Debugf("Not adding connection ID {}, as it already exists.", id);
  }
  return added;
}

bool packetHandlerMap::AddWithConnID(const ConnectionID& clientDestConnID,
                                     const ConnectionID& newConnID, const newConnFunc& newConn) {
  std::unique_lock lock(mutex);
  // Both IDs are tested before newConn runs, and the mutex is held until both are inserted. So no
  // other thread can take one of them in between, and a conflict leaves neither registered.
  for (const ConnectionID& id : {clientDestConnID, newConnID}) {
    if (handlers.contains(id)) {
      lock.unlock();
      logger.Debugf("Not adding connection ID {} for a new connection, as it already exists.", id);
      return false;
    }
  }
  auto [conn, ok] = newConn();
  if (!ok || !conn) return false;
  // The first entry copies the pointer and the second takes it over: two entries, one handler
  // object.
  handlers.tryEmplace(clientDestConnID, std::shared_ptr(conn));
  handlers.tryEmplace(newConnID, std::move(conn));
  lock.unlock();
  logger.Debugf("Adding connection IDs {} and {} for a new connection.", clientDestConnID,
                newConnID);
  return true;
}

void packetHandlerMap::Remove(const ConnectionID& id) {
  std::shared_ptr<packetHandler> removed;  // released after the lock
  {
    std::lock_guard lock(mutex);
    // Only the ID entry goes; reset tokens of the same handler stay until RemoveResetToken.
    if (auto h = handlers.erase(id)) removed = std::move(*h);
  }
  logger.Debugf("Removing connection ID {}.", id);
}

void packetHandlerMap::Retire(const ConnectionID& id) {
  logger.Debugf("Retiring connection ID {} in {}.", id, FormatDuration(deleteRetiredConnsAfter));
  std::weak_ptr<packetHandler> handler;
  {
    std::lock_guard lock(mutex);
    auto* h = handlers.find(id);
    if (h == nullptr) return;  // nothing to delete later
    // Kept weakly, so the pending timer does not prolong the handler's life if its IDs are removed
    // earlier.
    handler = *h;
  }
  scheduler->AfterFunc(
      deleteRetiredConnsAfter, [weak = weak_from_this(), id, handler = std::move(handler)] {
        auto m = weak.lock();
        if (!m) return;
        // Holding the handler during the comparison keeps its address from being reused by another
        // object. If it is already gone, get() is null and removeIfMapsTo returns 0.
        auto h = handler.lock();
        if (m->removeIfMapsTo(std::span(&id, 1), h.get()) == 0) return;
        m->logger.Debugf("Removing connection ID {} after it has been retired.", id);
      });
}

void packetHandlerMap::ReplaceWithClosed(std::span<const ConnectionID> ids,
                                         protocol::Perspective pers,
                                         std::span<const uint8_t> connClosePacket) {
  std::shared_ptr<packetHandler> record;
  // The payload is copied once into a shared vector, and each repeat passes on only another
  // reference to it.
  if (!connClosePacket.empty()) {
    auto payload = std::make_shared<const std::vector<uint8_t>>(connClosePacket.begin(),
                                                                connClosePacket.end());
    record = std::make_shared<closedLocalConn>(
        [enqueue = enqueueClosePacket, payload = std::move(payload)](
            const platform::net::Addr& addr, const packetInfo& info) {
          enqueue(closePacket{.payload = payload, .addr = addr, .info = info});
        },
        pers, logger);
  } else {
    record = std::make_shared<closedRemoteConn>(pers);
  }
  // The timer below needs the IDs long after the caller's span may have ended.
  std::vector<ConnectionID> idsCopy(ids.begin(), ids.end());
  // The replaced handlers are released after the lock: a handler's last reference may go here,
  // and its destructor must be free to call the map.
  std::vector<std::shared_ptr<packetHandler>> replaced;
  replaced.reserve(idsCopy.size());
  {
    std::lock_guard lock(mutex);
    for (const ConnectionID& id : idsCopy) {
      // An absent ID is simply inserted; a present one has its handler swapped for the record.
      // With A registered and B not, both end up at the record and replaced holds A's old handler.
      auto [h, inserted] = handlers.tryEmplace(id, std::shared_ptr(record));
      if (!inserted) replaced.push_back(std::exchange(*h, record));
    }
  }
  replaced.clear();
  if (logger.Debug()) {
    logger.Debugf("Replacing connection for connection IDs {} with a closed connection.",
                  idList(idsCopy));
  }
  // The table entries alone keep the record alive after this call returns, so the weak pointer
  // expires if all its IDs are removed or replaced before the timer runs.
  scheduler->AfterFunc(deleteRetiredConnsAfter, [weak = weak_from_this(), ids = std::move(idsCopy),
                                                 rec = std::weak_ptr(record)] {
    auto m = weak.lock();
    if (!m) return;
    auto r = rec.lock();
    if (!r) return;  // every ID went elsewhere already
    m->removeIfMapsTo(ids, r.get());
    // r still owns the record here, although its table entries may just have been removed.
    r->shutdown();
    if (m->logger.Debug()) {
      m->logger.Debugf(
          "Removing connection IDs {} for a closed connection after it has been retired.",
          idList(ids));
    }
  });
}

// Removes those of ids that still lead to handler and returns how many went. Comparing the handler
// matters because, during the delay, an ID may have been removed and registered again for another
// one, whose entry must stay.
size_t packetHandlerMap::removeIfMapsTo(std::span<const ConnectionID> ids,
                                        const packetHandler* handler) {
  if (handler == nullptr) return 0;
  // Handlers are released after the lock: a record's last reference may go here.
  std::vector<std::shared_ptr<packetHandler>> removed;
  // Declared after removed, so it is destroyed first: the mutex is free when the handlers are
  // released.
  std::lock_guard lock(mutex);
  for (const ConnectionID& id : ids) {
    auto* h = handlers.find(id);
    if (h == nullptr || h->get() != handler) continue;
    removed.push_back(std::move(*handlers.erase(id)));
  }
  return removed.size();
}

void packetHandlerMap::AddResetToken(const StatelessResetToken& token,
                                     std::shared_ptr<packetHandler> handler) {
  std::shared_ptr<packetHandler> replaced;  // released after the lock
  std::lock_guard lock(mutex);
  auto [h, inserted] = resetTokens.tryEmplace(token, std::shared_ptr(handler));
  // The table keeps one handler per token, and the latest one wins. Only the table entry changes;
  // the earlier handler is not told.
  if (!inserted) replaced = std::exchange(*h, std::move(handler));
}

void packetHandlerMap::RemoveResetToken(const StatelessResetToken& token) {
  std::shared_ptr<packetHandler> removed;  // released after the lock
  std::lock_guard lock(mutex);
  if (auto h = resetTokens.erase(token)) removed = std::move(*h);
}

// With a hasher, the token is the first 16 bytes of the 32-byte HMAC of the ID, so the same ID
// gives the same token again without anything being stored.
StatelessResetToken packetHandlerMap::GetStatelessResetToken(const ConnectionID& id) {
  StatelessResetToken token{};
  // The hasher is set at construction only, so testing it needs no lock.
  if (!statelessResetHasher) {
    if (Error err = platform::base::RandomBytes(token))
      fatal("cannot draw a stateless reset token: {}", err.message());
    return token;
  }
  std::array<uint8_t, platform::crypto::HMACSHA256Size> digest{};
  // A separate mutex guards the hasher. newConn may call this method while AddWithConnID holds the
  // map's mutex, and locking that one again would deadlock.
  std::lock_guard lock(statelessResetMutex);
  statelessResetHasher->Sum(id.Bytes(), digest);
  std::memcpy(token.data(), digest.data(), token.size());
  return token;
}

std::shared_ptr<packetHandler> packetHandlerMap::Get(const ConnectionID& id) {
  std::lock_guard lock(mutex);
  auto* h = handlers.find(id);
  return h == nullptr ? nullptr : *h;
}

std::shared_ptr<packetHandler> packetHandlerMap::GetByResetToken(const StatelessResetToken& token) {
  std::lock_guard lock(mutex);
  auto* h = resetTokens.find(token);
  return h == nullptr ? nullptr : *h;
}

shortHeaderLookup packetHandlerMap::LookupShortHeader(const ConnectionID& destConnID,
                                                      const StatelessResetToken* candidateToken) {
  std::lock_guard lock(mutex);
  // The token comes first, as a datagram ending in a known one is a reset whatever its ID bytes
  // say. With no tokens registered the search is skipped.
  if (candidateToken != nullptr && !resetTokens.empty()) {
    if (auto* h = resetTokens.find(*candidateToken)) return {.handler = *h, .statelessReset = true};
  }
  auto* h = handlers.find(destConnID);
  if (h == nullptr) return {};
  return {.handler = *h, .statelessReset = false};
}

void packetHandlerMap::Close(Error err) {
  std::vector<std::shared_ptr<packetHandler>> toDestroy;
  {
    std::lock_guard lock(mutex);
    // A second caller returns at once, even while the first is still waiting for handlers to end.
    if (closed) return;
    closed = true;
    // Only the list is made under the mutex. destroy runs after it is released, so a handler that
    // removes its IDs while ending does not deadlock, and the copies keep it alive meanwhile.
    toDestroy = distinctHandlers(handlers, [](const packetHandler&) { return true; });
  }
  // One call per handler, each returning once its handler has ended: the waiting of the whole
  // close is the sum of the handlers' own, with no thread started per connection.
  for (const auto& h : toDestroy)
    h->destroy(err);
}

void packetHandlerMap::CloseServer() {
  std::vector<std::shared_ptr<packetHandler>> toShutdown;
  {
    std::lock_guard lock(mutex);
    // Client connections are left running. closed is not set, so a later Close still destroys
    // every handler in the table, including those shut down here.
    toShutdown = distinctHandlers(handlers, [](const packetHandler& h) {
      return h.getPerspective() == protocol::PerspectiveServer;
    });
  }
  for (const auto& h : toShutdown)
    h->shutdown();
}

void packetHandlerMap::scheduleUsageLog() {
  // A single delayed run; logUsage schedules the next one, which makes the chain periodic and lets
  // it stop when the map is closed or gone.
  scheduler->AfterFunc(packetHandlerMapUsageInterval, [weak = weak_from_this()] {
    if (auto m = weak.lock()) m->logUsage();
  });
}

void packetHandlerMap::logUsage() {
  size_t numHandlers, numTokens;
  {
    std::lock_guard lock(mutex);
    if (closed) return;  // and no further run
    numHandlers = handlers.size();
    numTokens = resetTokens.size();
  }
  const bool empty = numHandlers == 0 && numTokens == 0;
  // Idle maps are logged once, not at every interval: after a run with 3 IDs, a run with 0 and 0
  // is logged, the next empty ones are silent, and a run with 1 is logged again.
  if (!empty || !loggedEmptyUsage) {
    logger.Debugf("Tracking {} connection IDs and {} reset tokens.\n", numHandlers, numTokens);
  }
  // Updated before the next run is scheduled, so that run sees this one's result.
  loggedEmptyUsage = empty;
  scheduleUsageLog();
}

}  // namespace quic
