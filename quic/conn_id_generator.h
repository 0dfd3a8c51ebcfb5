#pragma once
// connIDGenerator: a connection's own connection IDs, the ones the peer sends to. It issues
// them with NEW_CONNECTION_ID frames (up to min(the peer's active_connection_id_limit, 6) at a
// time), registers each in the packet handler map with its stateless-reset token, retires them
// when the peer sends RETIRE_CONNECTION_ID (replacing each but the first), and at the end hands
// all of them to a closed-connection record or removes them.
//
// Peer-driven growth: every ID the peer retires makes us queue a NEW_CONNECTION_ID, so a peer
// retiring IDs as fast as it can while withholding acknowledgements would grow our control
// frames without bound. The generator is the owner (FrameHandler) of its NEW_CONNECTION_ID
// frames and keeps at most maxUnackedNewConnectionIDs of them unacknowledged; replacements
// beyond that wait until acknowledgements come back (RFC 9000 section 5.1.1 asks for a
// replacement, but not at once). A lost frame is queued again while its ID is still active,
// and dropped once the peer retired the ID.
//
// Threads: only the connection's event loop calls it (including OnAcked / OnLost); the
// callbacks into the packet handler map lock the map themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/ackhandler/frame.h"
#include "internal/protocol/connection_id.h"
#include "internal/protocol/params.h"
#include "internal/protocol/protocol.h"
#include "internal/wire/frame.h"
#include "platform/base/error.h"
#include "quic/connection_id_generator.h"

namespace quic {

// NEW_CONNECTION_ID frames the generator lets the peer keep unacknowledged: twice the most IDs
// it issues at a time, so a peer that retires every spare ID at once still gets all of them
// replaced at once.
inline constexpr size_t maxUnackedNewConnectionIDs = 2 * protocol::MaxIssuedConnectionIDs;

// The generator's calls into the packet handler map, bound to the connection (connRunner with
// the connection as handler).
struct connIDGeneratorRunner {
  // Registers an own ID for the connection; false when the ID is taken by another handler.
  std::function<bool(const protocol::ConnectionID&)> addConnectionID;
  std::function<protocol::StatelessResetToken(const protocol::ConnectionID&)>
      getStatelessResetToken;
  std::function<void(const protocol::ConnectionID&)> removeConnectionID;
  std::function<void(const protocol::ConnectionID&)> retireConnectionID;
  std::function<void(std::span<const protocol::ConnectionID>, protocol::Perspective,
                     std::span<const uint8_t>)>
      replaceWithClosed;
};

// Queues a frame for the next 1-RTT packet. The frame carries its owner as Handler, which the
// framer and packer must keep, so that its acknowledgement or loss comes back to the owner.
using queueOwnedControlFrameFunc = std::function<void(ackhandler::Frame)>;

class connIDGenerator;

// initialConnectionID is own ID sequence 0 (already registered by the caller);
// initialClientDestConnID is, on a server, the destination ID of the client's first Initial,
// which routes to this connection until the handshake completes. generator is the Transport's.
std::shared_ptr<connIDGenerator> newConnIDGenerator(
    const protocol::ConnectionID& initialConnectionID,
    std::optional<protocol::ConnectionID> initialClientDestConnID, connIDGeneratorRunner runner,
    queueOwnedControlFrameFunc queueControlFrame, std::shared_ptr<ConnectionIDGenerator> generator);

class connIDGenerator final : public ackhandler::FrameHandler,
                              public std::enable_shared_from_this<connIDGenerator> {
  // Only newConnIDGenerator makes generators: frames hold them by shared_ptr.
  struct ctorKey {};
  friend std::shared_ptr<connIDGenerator> newConnIDGenerator(
      const protocol::ConnectionID&, std::optional<protocol::ConnectionID>, connIDGeneratorRunner,
      queueOwnedControlFrameFunc, std::shared_ptr<ConnectionIDGenerator>);

 public:
  connIDGenerator(ctorKey, const protocol::ConnectionID& initialConnectionID,
                  std::optional<protocol::ConnectionID> initialClientDestConnID,
                  connIDGeneratorRunner runner, queueOwnedControlFrameFunc queueControlFrame,
                  std::shared_ptr<ConnectionIDGenerator> generator);

  // The peer's active_connection_id_limit is known (also when restored for 0-RTT): issues
  // IDs until min(limit, 6) are active. Nothing for zero-length IDs. Errors: the ID
  // generator's; the first one stops issuing.
  [[nodiscard]] Error SetMaxActiveConnIDs(uint64_t limit);
  // Retires the client's first destination ID (server), which then routes for 5 s more.
  void SetHandshakeComplete();
  // A RETIRE_CONNECTION_ID for seq, received in a packet sent to sentWithDestConnID.
  // PROTOCOL_VIOLATION for a sequence number never issued ("retired connection ID %d (highest
  // issued: %d)") or for the packet's own destination ID; a repeat does nothing. Every ID but
  // sequence 0 is replaced (see the file comment for when). Errors of the ID generator are
  // returned.
  [[nodiscard]] Error Retire(uint64_t seq, const protocol::ConnectionID& sentWithDestConnID);
  // Removes every own ID (and the client's first destination ID) from the map at once.
  void RemoveAll();
  // Hands every own ID (and the client's first destination ID) to a closed-connection record:
  // one that repeats connClosePacket, or one that answers nothing when it is empty.
  void ReplaceWithClosed(protocol::Perspective pers, std::span<const uint8_t> connClosePacket);

  // FrameHandler, for the NEW_CONNECTION_ID frames this generator queued (any other frame is
  // fatal).
  void OnAcked(wire::Frame f) override;
  void OnLost(wire::Frame f) override;

 private:
  [[nodiscard]] Error issueNewConnID();
  // Issues the replacements owed, as far as the bound on unacknowledged frames allows.
  [[nodiscard]] Error issueOwed();
  const protocol::ConnectionID* activeID(uint64_t seq) const;
  uint64_t frameSeq(const wire::Frame& f) const;
  void queueFrame(const wire::NewConnectionIDFrame& f);

  const std::shared_ptr<ConnectionIDGenerator> generator;
  uint64_t highestSeq = 0;
  // Active own IDs by sequence number (at most 6, so a vector).
  std::vector<std::pair<uint64_t, protocol::ConnectionID>> activeSrcConnIDs;
  std::optional<protocol::ConnectionID> initialClientDestConnID;
  const connIDGeneratorRunner runner;
  const queueOwnedControlFrameFunc queueControlFrame;

  // IDs to issue as soon as fewer than maxUnackedNewConnectionIDs frames are unacknowledged.
  uint64_t owed = 0;
  // Sequence numbers of NEW_CONNECTION_ID frames queued or in flight.
  std::vector<uint64_t> unacked;
};

}  // namespace quic
