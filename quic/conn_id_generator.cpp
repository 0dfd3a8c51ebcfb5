/*
 * Keeps a connection's own IDs supplied through one counter of IDs still to be issued.
 * SetMaxActiveConnIDs and Retire raise that counter, and issueOwed works it off while there is
 * room among the unacknowledged frames. OnAcked and OnLost make room and call issueOwed again, so
 * a replacement that had to wait goes out from there. An ID is registered with the runner before
 * its frame is queued.
 */
#include "quic/conn_id_generator.h"

#include <algorithm>
#include <variant>

#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"

namespace quic {

namespace {

// How often issuing tries another ID when the map already routes the drawn one elsewhere
// (short random IDs of many connections do collide now and then).
constexpr int maxIssueAttempts = 3;

}  // namespace

// The generator has to be owned by a shared_ptr from the start, since queueFrame calls
// shared_from_this, which throws without an owner.
std::shared_ptr<connIDGenerator> newConnIDGenerator(
    const protocol::ConnectionID& initialConnectionID,
    std::optional<protocol::ConnectionID> initialClientDestConnID, connIDGeneratorRunner runner,
    queueOwnedControlFrameFunc queueControlFrame,
    std::shared_ptr<ConnectionIDGenerator> generator) {
  return std::make_shared<connIDGenerator>(connIDGenerator::ctorKey{}, initialConnectionID,
                                           std::move(initialClientDestConnID), std::move(runner),
                                           std::move(queueControlFrame), std::move(generator));
}

connIDGenerator::connIDGenerator(ctorKey, const protocol::ConnectionID& initialConnectionID,
                                 std::optional<protocol::ConnectionID> initialClientDestConnID,
                                 connIDGeneratorRunner runner,
                                 queueOwnedControlFrameFunc queueControlFrame,
                                 std::shared_ptr<ConnectionIDGenerator> generator)
    : generator(std::move(generator)),
      initialClientDestConnID(std::move(initialClientDestConnID)),
      runner(std::move(runner)),
      queueControlFrame(std::move(queueControlFrame)) {
  activeSrcConnIDs.reserve(protocol::MaxIssuedConnectionIDs);
  // Sequence 0 takes one of the active places but is not passed to addConnectionID here.
  activeSrcConnIDs.emplace_back(0, initialConnectionID);
  unacked.reserve(maxUnackedNewConnectionIDs);
}

Error connIDGenerator::SetMaxActiveConnIDs(uint64_t limit) {
  if (generator->ConnectionIDLen() == 0) return nullptr;
  // The limit includes sequence 0: with a limit of 4 and one active ID, 3 are owed. A later,
  // smaller limit retires nothing.
  const uint64_t target = std::min(limit, protocol::MaxIssuedConnectionIDs);
  // Issued IDs count even while they are owed, so a second call (0-RTT parameters, then the
  // real ones) does not issue them twice.
  if (activeSrcConnIDs.size() + owed < target) owed = target - activeSrcConnIDs.size();
  return issueOwed();
}

void connIDGenerator::SetHandshakeComplete() {
  if (!initialClientDestConnID) return;
  runner.retireConnectionID(*initialClientDestConnID);
  // Makes a second call do nothing and keeps RemoveAll and ReplaceWithClosed from naming this ID
  // again.
  initialClientDestConnID.reset();
}

Error connIDGenerator::Retire(uint64_t seq, const protocol::ConnectionID& sentWithDestConnID) {
  if (seq > highestSeq) {
    return qerr::TransportError{
        .ErrorCode = qerr::ProtocolViolation,
        .ErrorMessage =
            fmt::format("retired connection ID {} (highest issued: {})", seq, highestSeq),
    };
  }
  auto it = std::find_if(activeSrcConnIDs.begin(), activeSrcConnIDs.end(),
                         [seq](const auto& e) { return e.first == seq; });
  if (it == activeSrcConnIDs.end()) return nullptr;  // retired before
  // Checked before anything changes, so a refused retirement leaves the ID active and registered.
  if (it->second == sentWithDestConnID) {
    return qerr::TransportError{
        .ErrorCode = qerr::ProtocolViolation,
        .ErrorMessage = fmt::format("retired connection ID {} ({}), which was used as the "
                                    "Destination Connection ID on this packet",
                                    seq, it->second),
    };
  }
  // Must come before the erase, which invalidates the iterator.
  runner.retireConnectionID(it->second);
  activeSrcConnIDs.erase(it);
  // The first ID is not replaced.
  if (seq == 0) return nullptr;
  owed++;
  return issueOwed();
}

Error connIDGenerator::issueOwed() {
  // The count drops only after an ID was issued, so after an error the rest stays owed and the
  // next call tries again. With 12 frames unacknowledged the loop does not run at all.
  while (owed > 0 && unacked.size() < maxUnackedNewConnectionIDs) {
    if (Error err = issueNewConnID()) return err;
    owed--;
  }
  return nullptr;
}

Error connIDGenerator::issueNewConnID() {
  for (int attempt = 0;; attempt++) {
    Result<protocol::ConnectionID> id = generator->GenerateConnectionID();
    if (!id) return id.error();
    if (!runner.addConnectionID(*id)) {
      // Attempts 0 and 1 draw again and attempt 2 gives up, so three IDs are drawn at most.
      if (attempt + 1 < maxIssueAttempts) continue;
      return Errorf("no unused connection ID after {} attempts", maxIssueAttempts);
    }
    // Numbered only once the ID is registered, so refused draws leave no gap in the sequence.
    // Retire relies on this when it takes a missing number up to highestSeq as retired before.
    const uint64_t seq = highestSeq + 1;
    activeSrcConnIDs.emplace_back(seq, *id);
    queueFrame(wire::NewConnectionIDFrame{
        .SequenceNumber = seq,
        .RetirePriorTo = 0,
        .ConnectionID = *id,
        .StatelessResetToken = runner.getStatelessResetToken(*id),
    });
    unacked.push_back(seq);
    highestSeq = seq;
    return nullptr;
  }
}

void connIDGenerator::queueFrame(const wire::NewConnectionIDFrame& f) {
  // The shared_ptr in the frame keeps the generator alive for as long as the frame is held.
  queueControlFrame(ackhandler::Frame{.Frame = f, .Handler = shared_from_this()});
}

const protocol::ConnectionID* connIDGenerator::activeID(uint64_t seq) const {
  for (const auto& [s, id] : activeSrcConnIDs) {
    if (s == seq) return &id;
  }
  return nullptr;
}

uint64_t connIDGenerator::frameSeq(const wire::Frame& f) const {
  const auto* ncid = std::get_if<wire::NewConnectionIDFrame>(&f);
  // Both handlers call this first, so the std::get in OnLost cannot meet another frame type.
  if (ncid == nullptr) fatal("connIDGenerator: handed back a frame it did not send");
  return ncid->SequenceNumber;
}

void connIDGenerator::OnAcked(wire::Frame f) {
  const uint64_t seq = frameSeq(f);
  std::erase(unacked, seq);
  // An error of the ID generator stays owed and comes back from the next Retire.
  (void)issueOwed();
}

void connIDGenerator::OnLost(wire::Frame f) {
  const uint64_t seq = frameSeq(f);
  if (activeID(seq) != nullptr) {
    // The same frame goes out again with its old number, ID and token. Its entry in unacked stays,
    // so resending takes no further place.
    queueFrame(std::get<wire::NewConnectionIDFrame>(f));  // still unacknowledged
    return;
  }
  // The peer retired the ID already; it needs no announcement any more.
  std::erase(unacked, seq);
  (void)issueOwed();
}

void connIDGenerator::RemoveAll() {
  if (initialClientDestConnID) runner.removeConnectionID(*initialClientDestConnID);
  for (const auto& [seq, id] : activeSrcConnIDs)
    runner.removeConnectionID(id);
}

void connIDGenerator::ReplaceWithClosed(protocol::Perspective pers,
                                        std::span<const uint8_t> connClosePacket) {
  // The span passed below points into this local vector and is valid only during the call. The
  // client's ID comes first, then the active ones in the order they were issued.
  std::vector<protocol::ConnectionID> ids;
  ids.reserve(activeSrcConnIDs.size() + 1);
  if (initialClientDestConnID) ids.push_back(*initialClientDestConnID);
  for (const auto& [seq, id] : activeSrcConnIDs)
    ids.push_back(id);
  runner.replaceWithClosed(ids, pers, connClosePacket);
}

}  // namespace quic
