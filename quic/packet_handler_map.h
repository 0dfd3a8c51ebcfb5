#pragma once
// packetHandlerMap: the routing table of one Transport. It maps every connection ID this
// endpoint has issued (and, on the server, a client's first destination ID) to the handler of
// its datagrams, and the peers' stateless-reset tokens to their connections; it derives the
// reset tokens of own IDs, retires IDs after a grace period, and keeps closed-connection
// records (closed_conn.h) in place of ended connections for 5 s.
//
// Time: the 5 s lifetimes of retired IDs and closed records, and the usage log line every 2 s
// at debug level, run as callbacks of a timerScheduler (the process-wide timer service unless
// a test injects one). A lifetime callback removes an ID only while it still maps to the
// handler it mapped to when the callback was scheduled, so an ID that was meanwhile removed
// and registered again for someone else stays. Callbacks hold the map weakly: a map that is
// gone by then is left alone.
//
// Threads and locks. `mutex` guards handlers, resetTokens and closed; it is taken briefly by
// the socket's reader (lookups), connections' event loops (registrations), the server's packet
// thread (lookups, AddWithConnID), timer callbacks and Close/CloseServer. No handler is called
// with `mutex` held, except the constructor that AddWithConnID runs (which may use only
// GetStatelessResetToken). `statelessResetMutex` guards only the HMAC, so tokens can be derived
// while `mutex` is held; it is a leaf lock. Close and CloseServer call each distinct handler in
// turn on the caller's thread after releasing `mutex`, and return when all have returned; they
// must not be called from a connection's event-loop thread (a handler's destroy waits for its
// loop). The lookup of a short-header datagram takes `mutex` once (LookupShortHeader).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/utils/log.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/crypto/hmac.h"
#include "quic/conn_id_hash.h"
#include "quic/flat_map.h"
#include "quic/packet_handler.h"
#include "quic/timer_scheduler.h"

namespace quic {

// The Transport's key for stateless-reset tokens: with it, the token of a connection ID is the
// first half of HMAC-SHA256(key, ID), so this endpoint can recognise and send resets for IDs of
// connections it no longer knows.
using StatelessResetKey = std::array<uint8_t, 32>;

// How often the usage line is logged at debug level.
inline constexpr std::chrono::nanoseconds packetHandlerMapUsageInterval = std::chrono::seconds(2);

class packetHandlerMap;

// The map of one Transport. With a key, reset tokens are derived from connection IDs; without,
// they are random. enqueueClosePacket is where closed records send their packets. At debug
// level the usage line is logged every 2 s until Close. Errors: the crypto library's failure
// to set up the HMAC.
[[nodiscard]] Result<std::shared_ptr<packetHandlerMap>> newPacketHandlerMap(
    const std::optional<StatelessResetKey>& key, enqueueClosePacketFunc enqueueClosePacket,
    utils::Logger logger, std::shared_ptr<timerScheduler> scheduler = processTimerScheduler());

class packetHandlerMap final : public packetHandlerManager,
                               public std::enable_shared_from_this<packetHandlerMap> {
  // Only newPacketHandlerMap makes maps: the timers need the map owned by a shared_ptr.
  struct ctorKey {};
  friend Result<std::shared_ptr<packetHandlerMap>> newPacketHandlerMap(
      const std::optional<StatelessResetKey>&, enqueueClosePacketFunc, utils::Logger,
      std::shared_ptr<timerScheduler>);

 public:
  packetHandlerMap(ctorKey, std::optional<platform::crypto::HMACSHA256> hasher,
                   enqueueClosePacketFunc enqueueClosePacket, utils::Logger logger,
                   std::shared_ptr<timerScheduler> scheduler);
  packetHandlerMap(const packetHandlerMap&) = delete;
  packetHandlerMap& operator=(const packetHandlerMap&) = delete;

  // connRunner (see packet_handler.h).
  bool Add(const ConnectionID& id, std::shared_ptr<packetHandler> handler) override;
  void AddResetToken(const StatelessResetToken& token,
                     std::shared_ptr<packetHandler> handler) override;
  StatelessResetToken GetStatelessResetToken(const ConnectionID& id) override;
  void Remove(const ConnectionID& id) override;
  void RemoveResetToken(const StatelessResetToken& token) override;
  void ReplaceWithClosed(std::span<const ConnectionID> ids, protocol::Perspective pers,
                         std::span<const uint8_t> connClosePacket) override;
  void Retire(const ConnectionID& id) override;

  // packetHandlerManager (see packet_handler.h). AddWithConnID also refuses, before running
  // newConn, when newConnID is already registered: a second connection must not take over an
  // ID that routes to a first.
  bool AddWithConnID(const ConnectionID& clientDestConnID, const ConnectionID& newConnID,
                     const newConnFunc& newConn) override;
  void Close(Error err) override;
  void CloseServer() override;
  std::shared_ptr<packetHandler> Get(const ConnectionID& id) override;
  std::shared_ptr<packetHandler> GetByResetToken(const StatelessResetToken& token) override;
  shortHeaderLookup LookupShortHeader(const ConnectionID& destConnID,
                                      const StatelessResetToken* candidateToken) override;

 private:
  // Removes each of ids that still maps to handler (a null handler matches nothing); returns
  // how many it removed.
  size_t removeIfMapsTo(std::span<const ConnectionID> ids, const packetHandler* handler);
  void scheduleUsageLog();
  void logUsage();

  std::mutex mutex;
  flatMap<ConnectionID, std::shared_ptr<packetHandler>, connIDHash> handlers;
  flatMap<StatelessResetToken, std::shared_ptr<packetHandler>, resetTokenHash> resetTokens;
  bool closed = false;

  const enqueueClosePacketFunc enqueueClosePacket;
  const std::chrono::nanoseconds deleteRetiredConnsAfter;

  std::mutex statelessResetMutex;
  // Set at construction; its use (Sum) is guarded by statelessResetMutex.
  std::optional<platform::crypto::HMACSHA256> statelessResetHasher;

  const utils::Logger logger;
  const std::shared_ptr<timerScheduler> scheduler;
  // Touched only by the usage-log callbacks, which run one at a time.
  bool loggedEmptyUsage = false;
};

}  // namespace quic
