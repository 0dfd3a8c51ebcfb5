/*
 * Maps a send mode to its fixed name for text output.
 */
#include "internal/ackhandler/send_mode.h"

#include <fmt/format.h>

namespace quic::ackhandler {

std::string String(SendMode s) {
  switch (s) {
    case SendNone:
      return "none";
    case SendAck:
      return "ack";
    case SendPTOInitial:
      return "pto (Initial)";
    case SendPTOHandshake:
      return "pto (Handshake)";
    case SendPTOAppData:
      return "pto (Application Data)";
    case SendPacingLimited:
      return "pacing limited";
    case SendAny:
      return "any";
  }
  // Reached only by a value matching no case, such as a cast 7, and printed as its number.
  return fmt::format("invalid send mode: {}", int(s));
}

}  // namespace quic::ackhandler
