#pragma once
// The transport's shared scalar types and enumerations. Everything here is a plain value;
// nothing keeps state or takes a lock.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "platform/base/text.h"

namespace quic::protocol {

// A byte count or stream offset.
using ByteCount = int64_t;
inline constexpr ByteCount MaxByteCount = (int64_t(1) << 62) - 1;
inline constexpr ByteCount InvalidByteCount = -1;

// A full packet number; InvalidPacketNumber means "none yet".
using PacketNumber = int64_t;
inline constexpr PacketNumber InvalidPacketNumber = -1;

// The encoded length of a packet number on the wire, 1 to 4 bytes.
using PacketNumberLen = uint8_t;
inline constexpr PacketNumberLen PacketNumberLen1 = 1;
inline constexpr PacketNumberLen PacketNumberLen2 = 2;
inline constexpr PacketNumberLen PacketNumberLen3 = 3;
inline constexpr PacketNumberLen PacketNumberLen4 = 4;

// Zero is not a valid EncryptionLevel, Perspective or PacketType: a record that leaves one of
// them at zero has not set it.
enum EncryptionLevel : uint8_t {
  EncryptionInitial = 1,
  EncryptionHandshake = 2,
  Encryption0RTT = 3,
  Encryption1RTT = 4,
};
std::string String(EncryptionLevel l);

enum Perspective : int64_t {
  PerspectiveServer = 1,
  PerspectiveClient = 2,
};
std::string String(Perspective p);
// The other side: server and client swap.
constexpr Perspective Opposite(Perspective p) { return Perspective(3 - p); }

enum PacketType : uint8_t {
  PacketTypeInitial = 1,
  PacketTypeRetry = 2,
  PacketTypeHandshake = 3,
  PacketType0RTT = 4,
};
std::string String(PacketType t);

enum ECN : uint8_t {
  ECNNon = 0,  // Not-ECT
  ECT1 = 1,
  ECT0 = 2,
  ECNCE = 3,
};
std::string String(ECN e);

enum KeyPhaseBit : uint8_t {
  KeyPhaseUndefined = 0,
  KeyPhaseZero = 1,
  KeyPhaseOne = 2,
};
std::string String(KeyPhaseBit k);

enum StreamType : uint8_t {
  StreamTypeUni = 0,
  StreamTypeBidi = 1,
};

// The count of key updates of a connection; its low bit is the key phase bit.
struct KeyPhase {
  uint64_t value = 0;
  constexpr KeyPhase() = default;
  constexpr KeyPhase(uint64_t v) : value(v) {}  // NOLINT: a count, used as one
  constexpr operator uint64_t() const { return value; }
  constexpr KeyPhaseBit Bit() const { return value % 2 == 0 ? KeyPhaseZero : KeyPhaseOne; }
};

struct StreamNum;

// A stream ID; its two low bits give initiator and direction.
struct StreamID {
  int64_t value = 0;
  constexpr StreamID() = default;
  constexpr StreamID(int64_t v) : value(v) {}  // NOLINT: an integer on the wire
  constexpr operator int64_t() const { return value; }

  // PerspectiveClient for even IDs, PerspectiveServer for odd ones.
  constexpr Perspective InitiatedBy() const {
    return value % 2 == 0 ? PerspectiveClient : PerspectiveServer;
  }
  constexpr StreamType Type() const { return value % 4 >= 2 ? StreamTypeUni : StreamTypeBidi; }
  // The 1-based number of the stream within its type and initiator.
  constexpr protocol::StreamNum StreamNum() const;
};
inline constexpr StreamID InvalidStreamID{-1};

// The 1-based number of a stream within one stream type and initiator.
struct StreamNum {
  int64_t value = 0;
  constexpr StreamNum() = default;
  constexpr StreamNum(int64_t v) : value(v) {}  // NOLINT: an integer on the wire
  constexpr operator int64_t() const { return value; }

  // The ID of the n-th stream of a type opened by pers; InvalidStreamID for number 0.
  constexpr protocol::StreamID StreamID(StreamType t, Perspective pers) const {
    if (value == 0) return InvalidStreamID;
    int64_t first = 0;
    if (t == StreamTypeBidi) {
      first = pers == PerspectiveClient ? 0 : 1;
    } else {
      first = pers == PerspectiveClient ? 2 : 3;
    }
    return first + 4 * (value - 1);
  }
};
inline constexpr StreamNum InvalidStreamNum{-1};
// The largest stream count; larger MAX_STREAMS, STREAMS_BLOCKED and stream limits are errors.
inline constexpr StreamNum MaxStreamCount{int64_t(1) << 60};

constexpr StreamNum StreamID::StreamNum() const { return value / 4 + 1; }

}  // namespace quic::protocol

template <>
struct std::hash<quic::protocol::StreamID> {
  size_t operator()(quic::protocol::StreamID id) const noexcept {
    return std::hash<int64_t>()(id.value);
  }
};
template <>
struct fmt::formatter<quic::protocol::StreamID> : fmt::formatter<int64_t> {
  template <class Ctx>
  auto format(quic::protocol::StreamID id, Ctx& ctx) const {
    return fmt::formatter<int64_t>::format(id.value, ctx);
  }
};
template <>
struct fmt::formatter<quic::protocol::StreamNum> : fmt::formatter<int64_t> {
  template <class Ctx>
  auto format(quic::protocol::StreamNum n, Ctx& ctx) const {
    return fmt::formatter<int64_t>::format(n.value, ctx);
  }
};
template <>
struct fmt::formatter<quic::protocol::KeyPhase> : fmt::formatter<uint64_t> {
  template <class Ctx>
  auto format(quic::protocol::KeyPhase k, Ctx& ctx) const {
    return fmt::formatter<uint64_t>::format(k.value, ctx);
  }
};
