/*
 * Turns the enumeration values of traced events into the fixed texts of qlog output, and formats
 * versions, durations and IP addresses. The lookups are switches without a default case, and the
 * result for an unlisted value sits after the switch: a printable "unknown ..." text, or a call of
 * fatal in the two functions whose names begin with encLevelTo. The names are string literals, so
 * a returned view stays valid for the life of the program. The functions share no state and may be
 * called in any order.
 */
#include "qlog/types.h"

#include <charconv>
#include <cstdio>

#include "platform/base/error.h"

namespace quic::qlog {

std::string_view String(owner o) {
  switch (o) {
    case ownerLocal:
      return "local";
    case ownerRemote:
      return "remote";
  }
  // Reached when o holds a value without an enumerator, which a cast can produce. Without this
  // return the function would run off its end, which is undefined behaviour.
  return "unknown owner";
}

std::string_view String(keyType t) {
  switch (t) {
    case keyTypeServerInitial:
      return "server_initial_secret";
    case keyTypeClientInitial:
      return "client_initial_secret";
    case keyTypeServerHandshake:
      return "server_handshake_secret";
    case keyTypeClientHandshake:
      return "client_handshake_secret";
    case keyTypeServer0RTT:
      return "server_0rtt_secret";
    case keyTypeClient0RTT:
      return "client_0rtt_secret";
    case keyTypeServer1RTT:
      return "server_1rtt_secret";
    case keyTypeClient1RTT:
      return "client_1rtt_secret";
  }
  return "unknown key type";
}

// encLevel selects a pair of keys and pers one of the two: Encryption0RTT gives keyTypeServer0RTT
// for PerspectiveServer and keyTypeClient0RTT otherwise.
keyType encLevelToKeyType(logging::EncryptionLevel encLevel, logging::Perspective pers) {
  const bool server = pers == logging::PerspectiveServer;
  switch (encLevel) {
    case logging::EncryptionInitial:
      return server ? keyTypeServerInitial : keyTypeClientInitial;
    case logging::EncryptionHandshake:
      return server ? keyTypeServerHandshake : keyTypeClientHandshake;
    case logging::Encryption0RTT:
      return server ? keyTypeServer0RTT : keyTypeClient0RTT;
    case logging::Encryption1RTT:
      return server ? keyTypeServer1RTT : keyTypeClient1RTT;
  }
  // No keyType stands for "unknown" (the enumerators run from 1 to 8), so there is no value to
  // return and the process ends instead.
  fatal("unknown encryption level");
}

std::string_view String(keyUpdateTrigger t) {
  switch (t) {
    case keyUpdateTLS:
      return "tls";
    case keyUpdateRemote:
      return "remote_update";
    case keyUpdateLocal:
      return "local_update";
  }
  return "unknown key update trigger";
}

std::string_view String(logging::PacketDropReason r) {
  switch (r) {
    case logging::PacketDropKeyUnavailable:
      return "key_unavailable";
    case logging::PacketDropUnknownConnectionID:
      return "unknown_connection_id";
    case logging::PacketDropHeaderParseError:
      return "header_parse_error";
    case logging::PacketDropPayloadDecryptError:
      return "payload_decrypt_error";
    case logging::PacketDropProtocolViolation:
      return "protocol_violation";
    case logging::PacketDropDOSPrevention:
      return "dos_prevention";
    case logging::PacketDropUnsupportedVersion:
      return "unsupported_version";
    case logging::PacketDropUnexpectedPacket:
      return "unexpected_packet";
    case logging::PacketDropUnexpectedSourceConnectionID:
      return "unexpected_source_connection_id";
    case logging::PacketDropUnexpectedVersion:
      return "unexpected_version";
    case logging::PacketDropDuplicate:
      return "duplicate";
  }
  return "unknown packet drop reason";
}

std::string_view String(logging::PacketLossReason r) {
  switch (r) {
    case logging::PacketLossReorderingThreshold:
      return "reordering_threshold";
    case logging::PacketLossTimeThreshold:
      return "time_threshold";
  }
  return "unknown loss reason";
}

std::string_view String(logging::TimerType t) {
  switch (t) {
    case logging::TimerTypeACK:
      return "ack";
    case logging::TimerTypePTO:
      return "pto";
  }
  return "unknown timer type";
}

std::string_view String(logging::CongestionState s) {
  switch (s) {
    case logging::CongestionStateSlowStart:
      return "slow_start";
    case logging::CongestionStateCongestionAvoidance:
      return "congestion_avoidance";
    case logging::CongestionStateRecovery:
      return "recovery";
    case logging::CongestionStateApplicationLimited:
      return "application_limited";
  }
  return "unknown congestion state";
}

std::string_view packetTypeString(logging::PacketType t) {
  switch (t) {
    case logging::PacketTypeInitial:
      return "initial";
    case logging::PacketTypeHandshake:
      return "handshake";
    case logging::PacketTypeRetry:
      return "retry";
    case logging::PacketType0RTT:
      return "0RTT";
    case logging::PacketTypeVersionNegotiation:
      return "version_negotiation";
    case logging::PacketType1RTT:
      return "1RTT";
    case logging::PacketTypeStatelessReset:
      return "stateless_reset";
    // Empty rather than "unknown packet type", so a caller can tell a type that was not determined
    // from a value outside the enumeration.
    case logging::PacketTypeNotDetermined:
      return "";
  }
  return "unknown packet type";
}

std::string_view streamTypeString(logging::StreamType t) {
  switch (t) {
    case logging::StreamTypeUni:
      return "unidirectional";
    case logging::StreamTypeBidi:
      return "bidirectional";
  }
  return "unknown stream type";
}

std::string_view transportErrorName(uint64_t code) {
  // The position is the error code, so the order must not change: code 0xa selects the eleventh
  // entry, "protocol_violation", and 0x10 the last.
  static constexpr std::string_view names[] = {
      "no_error",
      "internal_error",
      "connection_refused",
      "flow_control_error",
      "stream_limit_error",
      "stream_state_error",
      "final_size_error",
      "frame_encoding_error",
      "transport_parameter_error",
      "connection_id_limit_error",
      "protocol_violation",
      "invalid_token",
      "application_error",
      "crypto_buffer_exceeded",
      "key_update_error",
      "aead_limit_reached",
      "no_viable_path",
  };
  // The comparison uses the full 64-bit code, so a huge value cannot wrap into the table; 0x11 is
  // the first code that gives the empty view.
  return code < std::size(names) ? names[code] : std::string_view();
}

std::string_view packetNumberSpaceString(logging::EncryptionLevel l) {
  switch (l) {
    case logging::EncryptionInitial:
      return "initial";
    case logging::EncryptionHandshake:
      return "handshake";
    // Both levels number their packets in one space, so they share a text here, while
    // encLevelToPacketTypeString keeps them apart.
    case logging::Encryption0RTT:
    case logging::Encryption1RTT:
      return "application_data";
  }
  return "unknown encryption level";
}

std::string_view encLevelToPacketTypeString(logging::EncryptionLevel l) {
  switch (l) {
    case logging::EncryptionInitial:
      return "initial";
    case logging::EncryptionHandshake:
      return "handshake";
    case logging::Encryption0RTT:
      return "0RTT";
    case logging::Encryption1RTT:
      return "1RTT";
  }
  fatal("unknown encryption level");
}

void writeMilliseconds(json::Writer& w, std::chrono::nanoseconds d) {
  if (exactMilliseconds(d)) {
    // The nanosecond count is passed as an integer with six decimal places, so 1500000 ns stands
    // for 1.5 ms without a floating-point division.
    w.Fixed(d.count(), 6);
  } else {
    w.Float(milliseconds(d));
  }
}

void writeVersion(json::Writer& w, logging::VersionNumber v) {
  // A QUIC version has 32 bits, at most eight hexadecimal digits, so the conversion always fits.
  // to_chars writes no terminator, hence the length taken from r.ptr.
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof(buf), v.value, 16);
  w.String(std::string_view(buf, size_t(r.ptr - buf)));
}

bool isIPv4(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return true;
  if (ip.size() != 16) return false;
  // A mapped address has ten zero bytes and then ff ff. The address ::1 passes this loop but fails
  // the last test, because its byte 10 is 0.
  for (int i = 0; i < 10; i++) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::string ipString(std::span<const uint8_t> ip) {
  char buf[48];
  if (isIPv4(ip)) {
    // The last four bytes hold the IPv4 address in both forms: offset 0 of 4 bytes, offset 12 of
    // 16.
    const uint8_t* b = ip.data() + ip.size() - 4;
    int n = std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return std::string(buf, size_t(n));
  }
  // Any length other than 4 or 16 gives an empty text, and the loops below can rely on 16 bytes.
  if (ip.size() != 16) return "";
  uint16_t words[8];
  for (int i = 0; i < 8; i++)
    words[i] = uint16_t(ip[2 * i] << 8 | ip[2 * i + 1]);
  // RFC 5952 section 4.2: the longest run of two or more zero words (the first of equal runs)
  // becomes "::".
  int bestStart = -1, bestLen = 1;
  // Because bestLen starts at 1, a lone zero word does not qualify, and bestStart then stays -1,
  // which matches no index in the output loop.
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0)
      j++;
    // The strict comparison keeps the first of equal runs: in 2001:0:0:1:0:0:1:1 the runs at words
    // 1 and 4 both have length 2, and word 1 stays.
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      s += "::";
      // The loop's own i++ steps over the last word of the run. For 2001:db8::1 the run covers
      // words 2 to 6: i becomes 6 here and 7 in the next round.
      i += bestLen - 1;
      continue;
    }
    // No separator goes before the first word or straight after "::", which already ends in a
    // colon.
    if (!s.empty() && s.back() != ':') s += ':';
    int n = std::snprintf(buf, sizeof(buf), "%x", words[i]);
    s.append(buf, size_t(n));
  }
  return s;
}

}  // namespace quic::qlog
