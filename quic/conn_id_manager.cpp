#include "quic/conn_id_manager.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "internal/qerr/errors.h"

namespace quic {

namespace {

Error notFirstConnID() {
  return qerr::TransportError{
      .ErrorCode = qerr::ProtocolViolation,
      .ErrorMessage = "expected first connection ID to have sequence number 0",
  };
}

}  // namespace

std::shared_ptr<connIDManager> newConnIDManager(
    const protocol::ConnectionID& initialDestConnID,
    std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken,
    std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken,
    queueOwnedControlFrameFunc queueControlFrame) {
  return std::make_shared<connIDManager>(
      connIDManager::ctorKey{}, initialDestConnID, std::move(addStatelessResetToken),
      std::move(removeStatelessResetToken), std::move(queueControlFrame));
}

connIDManager::connIDManager(
    ctorKey, const protocol::ConnectionID& initialDestConnID,
    std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken,
    std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken,
    queueOwnedControlFrameFunc queueControlFrame)
    : activeConnectionID(initialDestConnID),
      addStatelessResetToken(std::move(addStatelessResetToken)),
      removeStatelessResetToken(std::move(removeStatelessResetToken)),
      queueControlFrame(std::move(queueControlFrame)) {
  // One more than the limit: the entry that makes Add fail is inserted first.
  queue.reserve(protocol::MaxActiveConnectionIDs + 1);
  retiring.reserve(maxUnackedRetireConnectionIDs);
}

Error connIDManager::Add(const wire::NewConnectionIDFrame& f) {
  if (Error err = add(f)) return err;
  if (queue.size() >= protocol::MaxActiveConnectionIDs) {
    return qerr::TransportError{.ErrorCode = qerr::ConnectionIDLimitError};
  }
  return nullptr;
}

Error connIDManager::add(const wire::NewConnectionIDFrame& f) {
  // An ID retired already (a late or repeated frame): retire it (again).
  if (f.SequenceNumber < activeSequenceNumber || f.SequenceNumber < highestRetired) {
    return queueRetire(f.SequenceNumber);
  }
  if (f.RetirePriorTo > highestRetired) {
    while (!queue.empty() && queue.front().SequenceNumber < f.RetirePriorTo) {
      if (Error err = queueRetire(queue.front().SequenceNumber)) return err;
      queue.erase(queue.begin());
    }
    highestRetired = f.RetirePriorTo;
  }
  // A repeat of the ID in use; its contents are not compared.
  if (f.SequenceNumber == activeSequenceNumber) return nullptr;
  if (Error err = addConnectionID(f.SequenceNumber, f.ConnectionID, f.StatelessResetToken))
    return err;
  // The ID in use must be retired: move on now. The frame's own ID is queued (its sequence
  // number is at least retire_prior_to), so the queue is not empty.
  if (activeSequenceNumber < f.RetirePriorTo) return updateConnectionID();
  return nullptr;
}

Error connIDManager::addConnectionID(uint64_t seq, const protocol::ConnectionID& id,
                                     const protocol::StatelessResetToken& token) {
  if (queue.empty() || queue.back().SequenceNumber < seq) {
    queue.push_back({seq, id, token});
    return nullptr;
  }
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->SequenceNumber == seq) {
      if (it->ConnectionID != id) {
        return Errorf("received conflicting connection IDs for sequence number {}", seq);
      }
      if (it->StatelessResetToken != token) {
        return Errorf("received conflicting stateless reset tokens for sequence number {}", seq);
      }
      return nullptr;  // a repeated frame
    }
    if (it->SequenceNumber > seq) {
      queue.insert(it, {seq, id, token});
      return nullptr;
    }
  }
  return nullptr;  // not reached: the last entry's number is higher
}

Error connIDManager::AddFromPreferredAddress(const protocol::ConnectionID& id,
                                             const protocol::StatelessResetToken& token) {
  return addConnectionID(1, id, token);
}

Error connIDManager::ChangeInitialConnID(const protocol::ConnectionID& id) {
  if (activeSequenceNumber != 0) return notFirstConnID();
  activeConnectionID = id;
  return nullptr;
}

Error connIDManager::SetStatelessResetToken(const protocol::StatelessResetToken& token) {
  if (activeSequenceNumber != 0) return notFirstConnID();
  activeStatelessResetToken = token;
  addStatelessResetToken(token);
  return nullptr;
}

Error connIDManager::queueRetire(uint64_t seq) {
  // One outstanding frame per number: the loss of it brings it back (OnLost).
  if (std::find(retiring.begin(), retiring.end(), seq) != retiring.end()) return nullptr;
  if (retiring.size() >= maxUnackedRetireConnectionIDs) {
    return qerr::TransportError{
        .ErrorCode = qerr::ConnectionIDLimitError,
        .ErrorMessage = "too many unacknowledged RETIRE_CONNECTION_ID frames",
    };
  }
  retiring.push_back(seq);
  queueControlFrame(ackhandler::Frame{.Frame = wire::RetireConnectionIDFrame{.SequenceNumber = seq},
                                      .Handler = shared_from_this()});
  return nullptr;
}

Error connIDManager::updateConnectionID() {
  if (queue.empty()) fatal("connIDManager: no queued connection ID to move to");
  if (Error err = queueRetire(activeSequenceNumber)) return err;
  highestRetired = std::max(highestRetired, activeSequenceNumber);
  if (activeStatelessResetToken) removeStatelessResetToken(*activeStatelessResetToken);
  newConnID front = queue.front();
  queue.erase(queue.begin());
  activeSequenceNumber = front.SequenceNumber;
  activeConnectionID = front.ConnectionID;
  activeStatelessResetToken = front.StatelessResetToken;
  packetsSinceLastChange = 0;
  packetsPerConnectionID = uint32_t(protocol::PacketsPerConnectionID / 2) +
                           uint32_t(rand.Int31n(int32_t(protocol::PacketsPerConnectionID)));
  addStatelessResetToken(*activeStatelessResetToken);
  return nullptr;
}

bool connIDManager::shouldSwitch() const {
  if (!handshakeComplete || queue.empty()) return false;
  // Leave the handshake's ID as soon as another is available.
  if (activeSequenceNumber == 0) return true;
  // Otherwise only with at least 2 spare IDs, and after the drawn number of packets.
  return 2 * queue.size() >= protocol::MaxActiveConnectionIDs &&
         packetsSinceLastChange >= packetsPerConnectionID;
}

protocol::ConnectionID connIDManager::Get() {
  // A voluntary change waits while retirements are at their bound, so it cannot fail.
  if (shouldSwitch() && retiring.size() < maxUnackedRetireConnectionIDs) {
    (void)updateConnectionID();
  }
  return activeConnectionID;
}

void connIDManager::Close() {
  if (activeStatelessResetToken) removeStatelessResetToken(*activeStatelessResetToken);
}

uint64_t connIDManager::frameSeq(const wire::Frame& f) const {
  const auto* rcid = std::get_if<wire::RetireConnectionIDFrame>(&f);
  if (rcid == nullptr) fatal("connIDManager: handed back a frame it did not send");
  return rcid->SequenceNumber;
}

void connIDManager::OnAcked(wire::Frame f) { std::erase(retiring, frameSeq(f)); }

void connIDManager::OnLost(wire::Frame f) {
  frameSeq(f);  // checks the type
  queueControlFrame(ackhandler::Frame{.Frame = std::move(f), .Handler = shared_from_this()});
}

}  // namespace quic
