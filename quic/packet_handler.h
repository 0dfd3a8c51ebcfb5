#pragma once
// The interfaces of the packet handler map: what a datagram is routed to (packetHandler), the
// connection's view of the map (connRunner) and the endpoint's view (packetHandlerManager),
// plus the record in which a closed connection's CONNECTION_CLOSE travels to the socket.
//
// Ownership: the map holds its handlers by shared_ptr and hands out copies, so a handler that
// is removed while the socket's reader is delivering a datagram to it stays alive until that
// call returns. A handler registered under several IDs is one object.
//
// Threads: every operation of connRunner and packetHandlerManager may be called from any
// thread; see packet_handler_map.h for what runs where and which calls block.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "platform/base/error.h"
#include "platform/net/addr.h"
#include "quic/packet_buffer.h"

namespace quic {

using protocol::ConnectionID;
using protocol::StatelessResetToken;

// Anything a datagram can be routed to: a connection or a closed-connection record.
class packetHandler {
 public:
  virtual ~packetHandler() = default;
  // Ends at once with err, without a word to the peer; returns once the handler has ended.
  // Safe to call more than once.
  virtual void destroy(Error err) = 0;
  virtual protocol::Perspective getPerspective() const = 0;
  // Takes one datagram and its buffer reference. Must not block: it is called on the socket's
  // reader thread (and on the server's packet thread).
  virtual void handlePacket(receivedPacket p) = 0;
  // Closes because the endpoint goes away (a connection sends CONNECTION_CLOSE with
  // application error code 0); returns once the handler has ended. Safe to call more than
  // once.
  virtual void shutdown() = 0;
};

// A stored CONNECTION_CLOSE datagram to send again: the bytes (shared by every repeat, never
// changed), where to, and the local address and interface to send from (the ones the
// triggering datagram reached).
struct closePacket {
  std::shared_ptr<const std::vector<uint8_t>> payload;
  platform::net::Addr addr;
  packetInfo info;
};

// The Transport's queue for close packets: takes the record without blocking, and drops it
// when the queue is full. Called on the socket's reader thread.
using enqueueClosePacketFunc = std::function<void(closePacket)>;

// The map as a connection sees it.
class connRunner {
 public:
  virtual ~connRunner() = default;
  // Registers id for handler. False, keeping the first handler, when id is already present.
  virtual bool Add(const ConnectionID& id, std::shared_ptr<packetHandler> handler) = 0;
  // Routes datagrams that end in token (a stateless reset from the peer) to handler; replaces
  // an earlier handler of the same token.
  virtual void AddResetToken(const StatelessResetToken& token,
                             std::shared_ptr<packetHandler> handler) = 0;
  // The token to announce with id: derived from id when the endpoint has a reset key (the same
  // id always gives the same token), otherwise random. Never takes the map's main lock.
  virtual StatelessResetToken GetStatelessResetToken(const ConnectionID& id) = 0;
  // Unregisters id at once.
  virtual void Remove(const ConnectionID& id) = 0;
  virtual void RemoveResetToken(const StatelessResetToken& token) = 0;
  // Hands ids to a closed-connection record that answers for them for 5 s: with
  // connClosePacket (the bytes of the CONNECTION_CLOSE datagram this side sent) it sends those
  // bytes again for the 1st, 2nd, 4th, 8th ... datagram it receives; without (empty) it answers
  // nothing. The bytes are copied.
  virtual void ReplaceWithClosed(std::span<const ConnectionID> ids, protocol::Perspective pers,
                                 std::span<const uint8_t> connClosePacket) = 0;
  // Unregisters id 5 s from now; until then its datagrams still reach the handler it has now.
  virtual void Retire(const ConnectionID& id) = 0;
};

// What the Transport needs for one short-header datagram, found under one lock acquisition.
struct shortHeaderLookup {
  // The handler that gets the datagram: the one whose peer's reset token the datagram ends
  // with, else the one registered for its destination ID; null when neither.
  std::shared_ptr<packetHandler> handler;
  // The datagram ends in handler's reset token: it is a stateless reset for handler.
  bool statelessReset = false;
};

// The map as the Transport, the server and the client's dial see it.
class packetHandlerManager : public connRunner {
 public:
  // Constructor of a new server connection, run by AddWithConnID under the map's lock: the new
  // handler and true, or false to refuse. It must not call the map, except
  // GetStatelessResetToken.
  using newConnFunc = std::function<std::pair<std::shared_ptr<packetHandler>, bool>()>;

  // Server only: unless clientDestConnID is present, runs newConn and registers both IDs for
  // the handler it returns. False when the ID is present (newConn does not run) or newConn
  // refused (nothing is registered).
  virtual bool AddWithConnID(const ConnectionID& clientDestConnID, const ConnectionID& newConnID,
                             const newConnFunc& newConn) = 0;
  // Once: destroys every handler with err (one call per handler) and waits for them. Entries
  // stay. A second call does nothing.
  virtual void Close(Error err) = 0;
  // Shuts down every server-side handler (one call per handler) and waits for them. Entries
  // stay.
  virtual void CloseServer() = 0;
  // The handler registered for id, or null.
  virtual std::shared_ptr<packetHandler> Get(const ConnectionID& id) = 0;
  // The handler registered for token, or null.
  virtual std::shared_ptr<packetHandler> GetByResetToken(const StatelessResetToken& token) = 0;
  // The route of a short-header datagram with destination ID destConnID: candidateToken (its
  // last 16 bytes, or null when the datagram is too short to be a reset) is checked first, then
  // destConnID. One lock acquisition.
  virtual shortHeaderLookup LookupShortHeader(const ConnectionID& destConnID,
                                              const StatelessResetToken* candidateToken) = 0;
};

}  // namespace quic
