#pragma once
// The qlog objects of packet headers.
//
// The records are built and written during one tracer call: the token is a view of the
// caller's header, valid for that call only.

#include <optional>
#include <span>

#include "internal/wire/extended_header.h"
#include "internal/wire/header.h"
#include "logging/types.h"
#include "platform/json/writer.h"
#include "qlog/types.h"

namespace quic::qlog {

namespace json = platform::json;

// A token of a header or a NEW_TOKEN frame: {"data":"<hex>"}.
struct token {
  std::span<const uint8_t> Raw;
  void Encode(json::Writer& w) const;
};

// A long header: "packet_type", "packet_number" (not for Retry), "version" (unless 0),
// "scil" and "scid" (not for 1-RTT; "scid" only for a non-empty ID), "dcil" and "dcid",
// "key_phase_bit" (only "0" or "1"), "token" (only when there is one).
struct packetHeader {
  logging::PacketType PacketType = logging::PacketTypeNotDetermined;
  protocol::KeyPhaseBit KeyPhaseBit = protocol::KeyPhaseUndefined;
  protocol::PacketNumber PacketNumber = 0;
  protocol::VersionNumber Version;
  protocol::ConnectionID SrcConnectionID;
  protocol::ConnectionID DestConnectionID;
  std::optional<token> Token;

  void Encode(json::Writer& w) const;
};

// The header of a long-header packet: type, version, connection IDs and token (when not empty)
// of hdr.Header, packet number and key phase of hdr.
packetHeader transformLongHeader(const wire::ExtendedHeader& hdr);
// A header without the extended part (a Retry): packet number and key phase stay unset.
packetHeader transformHeader(const wire::Header& hdr);

// A 1-RTT header: "packet_type":"1RTT", "dcid" (only for a non-empty ID), "packet_number",
// "key_phase_bit" ("0", "1" or "undefined").
struct shortHeader {
  protocol::ConnectionID DestConnectionID;
  protocol::PacketNumber PacketNumber = 0;
  protocol::KeyPhaseBit KeyPhaseBit = protocol::KeyPhaseUndefined;

  // Inline: part of the packet events (see event.h).
  [[gnu::always_inline]] void Encode(json::Writer& w) const {
    w.BeginObject();
    w.LiteralKey("packet_type", "1RTT");
    if (DestConnectionID.Len() > 0) {
      w.Key("dcid");
      writeConnectionID(w, DestConnectionID);
    }
    w.IntKey("packet_number", PacketNumber);
    switch (KeyPhaseBit) {
      case protocol::KeyPhaseZero:
        w.LiteralKey("key_phase_bit", "0");
        break;
      case protocol::KeyPhaseOne:
        w.LiteralKey("key_phase_bit", "1");
        break;
      default:
        w.LiteralKey("key_phase_bit", "undefined");
    }
    w.EndObject();
  }
};
shortHeader transformShortHeader(const logging::ShortHeader& hdr);

// A Version Negotiation header: "packet_type", "scil", "scid", "dcil", "dcid", IDs always
// written ("(empty)" for a zero-length ID).
struct packetHeaderVersionNegotiation {
  std::span<const uint8_t> SrcConnectionID;
  std::span<const uint8_t> DestConnectionID;

  void Encode(json::Writer& w) const;
};

// {"packet_type": ...} of packet_buffered and packet_dropped.
struct packetHeaderWithType {
  logging::PacketType PacketType = logging::PacketTypeNotDetermined;
  void Encode(json::Writer& w) const;
};

// {"packet_type": ..., "packet_number": ...} of packet_lost, the type given by its text.
struct packetHeaderWithTypeAndPacketNumber {
  std::string_view PacketType;
  protocol::PacketNumber PacketNumber = 0;
  void Encode(json::Writer& w) const;
};

}  // namespace quic::qlog
