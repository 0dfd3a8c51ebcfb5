#pragma once
// The texts of the enumerations in qlog files, and the value forms shared by headers, frames and
// events: connection IDs, versions, durations and IP addresses.
//
// Every function is pure and may run on any thread.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/protocol/version.h"  // logging/types.h uses VersionNumber without it
#include "logging/types.h"
#include "platform/json/writer.h"

namespace quic::qlog {

namespace json = platform::json;

// The category of an event; the event line's "name" is "<category>:<event name>".
enum category : uint8_t {
  categoryConnectivity = 0,  // declared; no event uses it
  categoryTransport = 1,
  categorySecurity = 2,
  categoryRecovery = 3,
};
constexpr std::string_view String(category c) {
  switch (c) {
    case categoryConnectivity:
      return "connectivity";
    case categoryTransport:
      return "transport";
    case categorySecurity:
      return "security";
    case categoryRecovery:
      return "recovery";
  }
  return "unknown category";
}

enum owner : uint8_t {
  ownerLocal = 0,
  ownerRemote = 1,
};
std::string_view String(owner o);

enum keyType : uint8_t {
  keyTypeServerInitial = 1,
  keyTypeClientInitial = 2,
  keyTypeServerHandshake = 3,
  keyTypeClientHandshake = 4,
  keyTypeServer0RTT = 5,
  keyTypeClient0RTT = 6,
  keyTypeServer1RTT = 7,
  keyTypeClient1RTT = 8,
};
std::string_view String(keyType t);
// The key of level encLevel for the side pers (the server exactly when pers is
// PerspectiveServer). A level outside the four is a programming error (fatal).
keyType encLevelToKeyType(logging::EncryptionLevel encLevel, logging::Perspective pers);
constexpr bool is1RTT(keyType t) { return t == keyTypeServer1RTT || t == keyTypeClient1RTT; }

enum keyUpdateTrigger : uint8_t {
  keyUpdateTLS = 0,
  keyUpdateRemote = 1,
  keyUpdateLocal = 2,
};
std::string_view String(keyUpdateTrigger t);

// The texts of the tracing enumerations.
std::string_view String(logging::PacketDropReason r);
std::string_view String(logging::PacketLossReason r);
std::string_view String(logging::TimerType t);
std::string_view String(logging::CongestionState s);

// "initial", ..., "1RTT", "stateless_reset"; the empty string for PacketTypeNotDetermined.
std::string_view packetTypeString(logging::PacketType t);
// "unidirectional" or "bidirectional".
std::string_view streamTypeString(logging::StreamType t);
// The qlog name of a transport error code ("protocol_violation"); empty for a code without one
// (crypto errors among them).
std::string_view transportErrorName(uint64_t code);
// The packet-number space of a level: "initial", "handshake", "application_data" (0-RTT and
// 1-RTT).
std::string_view packetNumberSpaceString(logging::EncryptionLevel l);
// The packet type of a level's packets: "initial", "handshake", "0RTT", "1RTT"; a level outside
// the four is a programming error (fatal).
std::string_view encLevelToPacketTypeString(logging::EncryptionLevel l);

// Value forms. The ones that packet events use are inline: the encoders of those events are
// written out whole where the event is recorded (see event.h).

// Milliseconds as a floating-point number (nanoseconds divided by 1000000).
inline double milliseconds(std::chrono::nanoseconds d) { return double(d.count()) / 1e6; }
// Writes a duration in milliseconds: the bytes json::Writer::Float writes for
// milliseconds(d), through its cheaper fixed-point form wherever that gives the same bytes.
void writeMilliseconds(json::Writer& w, std::chrono::nanoseconds d);
// Below 10^15 ns (11.5 days) the exact decimal d / 10^6 has at most 15 significant digits: it is
// both the shortest text that reads back as the double nearest to it and what Float writes for
// that double.
inline bool exactMilliseconds(std::chrono::nanoseconds d) {
  constexpr int64_t exact = 1000000000000000;
  return d.count() > -exact && d.count() < exact;
}
[[gnu::always_inline]] inline void millisecondsKey(json::Writer& w, json::Name k,
                                                   std::chrono::nanoseconds d) {
  if (exactMilliseconds(d)) {
    w.FixedKey(k, d.count(), 6);
  } else {
    w.FloatKey(k, milliseconds(d));
  }
}
// A connection ID's text: lower-case hexadecimal, "(empty)" for length 0.
[[gnu::always_inline]] inline void writeConnectionID(json::Writer& w, std::span<const uint8_t> id) {
  if (id.empty()) {
    w.Literal("(empty)");
  } else {
    w.Hex(id);
  }
}
[[gnu::always_inline]] inline void writeConnectionID(json::Writer& w,
                                                     const logging::ConnectionID& id) {
  writeConnectionID(w, id.Bytes());
}
// A version as a string of lower-case hexadecimal digits without leading zeros ("1",
// "6b3343cf").
void writeVersion(json::Writer& w, logging::VersionNumber v);
// An IP address (4 or 16 bytes) as text: dotted decimal for IPv4 and IPv4-mapped IPv6
// addresses, RFC 5952 for the other IPv6 addresses.
std::string ipString(std::span<const uint8_t> ip);
// Whether ip is IPv4: 4 bytes, or 16 bytes of the form ::ffff:a.b.c.d.
bool isIPv4(std::span<const uint8_t> ip);

}  // namespace quic::qlog
