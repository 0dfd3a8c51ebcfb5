#pragma once
// SendMode: what the send path may send now, as the sent-packet handler decides it.

#include <cstdint>
#include <string>

namespace quic::ackhandler {

enum SendMode : uint8_t {
  // Nothing (anti-amplification limit, or too many tracked packets).
  SendNone = 0,
  // Only ACK-only packets (congestion window full, or too many outstanding packets).
  SendAck = 1,
  // Probe packets at the Initial, Handshake or 1-RTT level.
  SendPTOInitial = 2,
  SendPTOHandshake = 3,
  SendPTOAppData = 4,
  // The window is open but the pacer has no budget: wait until TimeUntilSend.
  SendPacingLimited = 5,
  // Any packet.
  SendAny = 6,
};

// "none", "ack", "pto (Initial)", "pto (Handshake)", "pto (Application Data)",
// "pacing limited", "any"; "invalid send mode: %d" for any other value.
std::string String(SendMode s);

}  // namespace quic::ackhandler
