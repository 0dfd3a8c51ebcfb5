#pragma once
// connIDManager: the peer's connection IDs, the ones this endpoint sends to. It keeps the IDs
// the peer offers in NEW_CONNECTION_ID frames (sorted by sequence number, at most 3 spare
// besides the one in use), honours retire_prior_to, moves to a fresh ID once the handshake is
// complete and then every 5000 to 14999 packets (when at least 2 spare IDs are queued),
// retires old IDs with RETIRE_CONNECTION_ID, and keeps the stateless-reset token of the ID in
// use registered in the packet handler map so that a reset from the peer is recognised.
//
// Peer-driven growth: each NEW_CONNECTION_ID with a new sequence number can make us queue a
// RETIRE_CONNECTION_ID, so a peer that keeps raising retire_prior_to while withholding
// acknowledgements would grow our control frames without bound. The manager owns its
// RETIRE_CONNECTION_ID frames (FrameHandler), queues at most one per sequence number while one
// is outstanding (a lost one is queued again), and treats more than
// maxUnackedRetireConnectionIDs outstanding as a CONNECTION_ID_LIMIT_ERROR (RFC 9000 section
// 5.1.2). A voluntary change of ID waits while the bound is reached.
//
// Threads: only the connection's event loop calls it (including OnAcked / OnLost); the
// token callbacks lock the packet handler map themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/ackhandler/frame.h"
#include "internal/protocol/connection_id.h"
#include "internal/protocol/params.h"
#include "internal/utils/rand.h"
#include "internal/wire/frame.h"
#include "internal/wire/new_connection_id_frame.h"
#include "platform/base/error.h"
#include "quic/conn_id_generator.h"

namespace quic {

// RETIRE_CONNECTION_ID frames that may be outstanding (queued, in flight, or lost and queued
// again) before the peer has gone too far: four times the IDs it may give us at a time, twice
// the RFC's suggested minimum.
inline constexpr size_t maxUnackedRetireConnectionIDs = 4 * protocol::MaxActiveConnectionIDs;

class connIDManager;

// initialDestConnID is the destination ID the connection starts with (sequence 0).
// addStatelessResetToken and removeStatelessResetToken are the packet handler map's
// AddResetToken (with the connection as handler) and RemoveResetToken.
std::shared_ptr<connIDManager> newConnIDManager(
    const protocol::ConnectionID& initialDestConnID,
    std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken,
    std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken,
    queueOwnedControlFrameFunc queueControlFrame);

class connIDManager final : public ackhandler::FrameHandler,
                            public std::enable_shared_from_this<connIDManager> {
  // Only newConnIDManager makes managers: frames hold them by shared_ptr.
  struct ctorKey {};
  friend std::shared_ptr<connIDManager> newConnIDManager(
      const protocol::ConnectionID&, std::function<void(const protocol::StatelessResetToken&)>,
      std::function<void(const protocol::StatelessResetToken&)>, queueOwnedControlFrameFunc);

 public:
  // One of the peer's IDs, not yet in use.
  struct newConnID {
    uint64_t SequenceNumber = 0;
    protocol::ConnectionID ConnectionID;
    protocol::StatelessResetToken StatelessResetToken{};
  };

  connIDManager(ctorKey, const protocol::ConnectionID& initialDestConnID,
                std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken,
                std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken,
                queueOwnedControlFrameFunc queueControlFrame);

  // A NEW_CONNECTION_ID frame. Errors: CONNECTION_ID_LIMIT_ERROR when 4 or more spare IDs
  // would be queued, or when too many retirements are outstanding; "received conflicting
  // stateless reset tokens for sequence number %d" and "received conflicting connection IDs
  // for sequence number %d" for a sequence number repeated with other contents.
  [[nodiscard]] Error Add(const wire::NewConnectionIDFrame& f);
  // The ID of the server's preferred_address, as sequence number 1 (client).
  [[nodiscard]] Error AddFromPreferredAddress(const protocol::ConnectionID& id,
                                              const protocol::StatelessResetToken& token);
  // Replaces the ID in use while it is the first (sequence 0): after a Retry, with the
  // server's first packet, or when a client's source ID changes during the handshake.
  // PROTOCOL_VIOLATION "expected first connection ID to have sequence number 0" afterwards
  // (a peer can bring that about).
  [[nodiscard]] Error ChangeInitialConnID(const protocol::ConnectionID& id);
  // The server's stateless_reset_token for the first ID: stored and registered. The same
  // PROTOCOL_VIOLATION as ChangeInitialConnID once the first ID is no longer in use.
  [[nodiscard]] Error SetStatelessResetToken(const protocol::StatelessResetToken& token);
  void SetHandshakeComplete() { handshakeComplete = true; }
  // Counts a packet (or coalesced datagram) sent with the current ID.
  void SentPacket() {
    if (packetsSinceLastChange < UINT32_MAX) packetsSinceLastChange++;
  }
  // The destination ID for the next packet; after the handshake it may first move to a spare
  // ID (see the file comment). Called for every packet: no allocation.
  protocol::ConnectionID Get();
  // The connection is closing: unregisters the token of the ID in use.
  void Close();

  // FrameHandler, for the RETIRE_CONNECTION_ID frames this manager queued (any other frame is
  // fatal).
  void OnAcked(wire::Frame f) override;
  void OnLost(wire::Frame f) override;

 private:
  [[nodiscard]] Error add(const wire::NewConnectionIDFrame& f);
  [[nodiscard]] Error addConnectionID(uint64_t seq, const protocol::ConnectionID& id,
                                      const protocol::StatelessResetToken& token);
  // Retires the ID in use and moves to the first queued one; the queue must not be empty.
  [[nodiscard]] Error updateConnectionID();
  [[nodiscard]] Error queueRetire(uint64_t seq);
  bool shouldSwitch() const;
  uint64_t frameSeq(const wire::Frame& f) const;

  std::vector<newConnID> queue;  // sorted by sequence number
  bool handshakeComplete = false;
  uint64_t activeSequenceNumber = 0;
  uint64_t highestRetired = 0;  // every sequence number below has been retired
  protocol::ConnectionID activeConnectionID;
  std::optional<protocol::StatelessResetToken> activeStatelessResetToken;
  utils::Rand rand;
  uint32_t packetsSinceLastChange = 0;
  uint32_t packetsPerConnectionID = 0;

  const std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken;
  const std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken;
  const queueOwnedControlFrameFunc queueControlFrame;

  // Sequence numbers whose RETIRE_CONNECTION_ID is queued or in flight.
  std::vector<uint64_t> retiring;
};

}  // namespace quic
