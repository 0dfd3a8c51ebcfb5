/*
 * Holds frames in five first-in, first-out lists, filled at the back by AddPing and
 * ackHandler::OnLost and drained from the front by the three Get functions through two shared
 * static helpers. Initial and Handshake each pair a CRYPTO list with a list for the other frames,
 * while application data has one list. A frame handed out leaves the queue and returns only
 * through another OnLost.
 */
#include "quic/retransmission_queue.h"

#include <utility>

namespace quic {

using protocol::ByteCount;

void retransmissionQueue::AddPing(protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
      initial.pushBack(wire::PingFrame{});
      return;
    case protocol::EncryptionHandshake:
      handshake.pushBack(wire::PingFrame{});
      return;
    case protocol::Encryption1RTT:
      appData.pushBack(wire::PingFrame{});
      return;
    default:
      fatal("unexpected encryption level");
  }
}

std::optional<wire::Frame> retransmissionQueue::getCryptoOrOtherFrame(
    frameList<wire::CryptoFrame>& crypto, frameList<wire::Frame>& other, ByteCount maxLen,
    protocol::VersionNumber v) {
  if (!crypto.empty()) {
    // Three outcomes: the frame fits and is popped whole; a front piece is returned while the
    // remainder stays at the head of the list for the next call; or no piece fits and the other
    // list gets its turn.
    auto [front, needsSplit] = crypto.front().MaybeSplitOffFrame(maxLen, v);
    if (!needsSplit) return wire::Frame(crypto.popFront());
    if (front) return wire::Frame(std::move(*front));
    // Not even one byte of the CRYPTO frame fits: another frame may.
  }
  return getOtherFrame(other, maxLen, v);
}

std::optional<wire::Frame> retransmissionQueue::getOtherFrame(frameList<wire::Frame>& other,
                                                              ByteCount maxLen,
                                                              protocol::VersionNumber v) {
  // The empty check must come first, since front() indexes the vector unchecked. A frame of
  // exactly maxLen bytes still fits.
  if (other.empty() || wire::FrameLength(other.front(), v) > maxLen) return std::nullopt;
  return other.popFront();
}

std::optional<wire::Frame> retransmissionQueue::GetInitialFrame(ByteCount maxLen,
                                                                protocol::VersionNumber v) {
  return getCryptoOrOtherFrame(initialCryptoData, initial, maxLen, v);
}

std::optional<wire::Frame> retransmissionQueue::GetHandshakeFrame(ByteCount maxLen,
                                                                  protocol::VersionNumber v) {
  return getCryptoOrOtherFrame(handshakeCryptoData, handshake, maxLen, v);
}

std::optional<wire::Frame> retransmissionQueue::GetAppDataFrame(ByteCount maxLen,
                                                                protocol::VersionNumber v) {
  // With no CRYPTO list here, a CRYPTO frame lost at this level waits among the others and is
  // resent whole, never split.
  return getOtherFrame(appData, maxLen, v);
}

void retransmissionQueue::ackHandler::OnLost(wire::Frame f) {
  // Points into f, this call's own copy, so its payload can be moved into the list.
  auto* crypto = std::get_if<wire::CryptoFrame>(&f);
  switch (s) {
    case space::initial:
      if (crypto) {
        q.initialCryptoData.pushBack(std::move(*crypto));
      } else {
        q.initial.pushBack(std::move(f));
      }
      return;
    case space::handshake:
      if (crypto) {
        q.handshakeCryptoData.pushBack(std::move(*crypto));
      } else {
        q.handshake.pushBack(std::move(f));
      }
      return;
    case space::appData:
      if (std::holds_alternative<wire::StreamFramePtr>(f)) {
        fatal("STREAM frames are handled with their respective streams.");
      }
      q.appData.pushBack(std::move(f));
      return;
  }
}

// The views share the queue's ownership (aliasing), so no further allocation is needed and a
// sent packet keeps the queue alive.
std::shared_ptr<ackhandler::FrameHandler> retransmissionQueue::InitialAckHandler() {
  return {shared_from_this(), &initialHandler};
}

std::shared_ptr<ackhandler::FrameHandler> retransmissionQueue::HandshakeAckHandler() {
  return {shared_from_this(), &handshakeHandler};
}

std::shared_ptr<ackhandler::FrameHandler> retransmissionQueue::AppDataAckHandler() {
  return {shared_from_this(), &appDataHandler};
}

// The handler getters call shared_from_this, which throws std::bad_weak_ptr unless a shared_ptr
// already owns the queue.
std::shared_ptr<retransmissionQueue> newRetransmissionQueue() {
  return std::make_shared<retransmissionQueue>();
}

}  // namespace quic
