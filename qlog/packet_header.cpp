/*
 * Writes packet headers as JSON objects of a qlog trace. The transform functions copy fields of a
 * parsed header into a small record, and the record's Encode writes them in a fixed order, leaving
 * out members that do not apply. A token is kept as a view, so a record must be encoded while the
 * header it came from is alive and unchanged.
 */
#include "qlog/packet_header.h"

#include "qlog/types.h"

namespace quic::qlog {

void token::Encode(json::Writer& w) const {
  w.BeginObject();
  w.HexKey("data", Raw);
  w.EndObject();
}

void packetHeader::Encode(json::Writer& w) const {
  w.BeginObject();
  w.StringKey("packet_type", packetTypeString(PacketType));
  // Retry packets have no packet number; the field would show its default 0.
  if (PacketType != logging::PacketTypeRetry) w.IntKey("packet_number", PacketNumber);
  if (Version != 0) {
    w.Key("version");
    writeVersion(w, Version);
  }
  if (PacketType != logging::PacketType1RTT) {
    w.IntKey("scil", SrcConnectionID.Len());
    if (SrcConnectionID.Len() > 0) {
      w.Key("scid");
      writeConnectionID(w, SrcConnectionID);
    }
  }
  w.IntKey("dcil", DestConnectionID.Len());
  if (DestConnectionID.Len() > 0) {
    w.Key("dcid");
    writeConnectionID(w, DestConnectionID);
  }
  // An undefined key phase matches neither test and writes nothing, unlike in shortHeader, which
  // writes "undefined".
  if (KeyPhaseBit == protocol::KeyPhaseZero) w.LiteralKey("key_phase_bit", "0");
  if (KeyPhaseBit == protocol::KeyPhaseOne) w.LiteralKey("key_phase_bit", "1");
  if (Token) {
    w.Key("token");
    Token->Encode(w);
  }
  w.EndObject();
}

packetHeader transformHeader(const wire::Header& hdr) {
  packetHeader h{
      .PacketType = logging::PacketTypeFromHeader(hdr),
      .Version = hdr.Version,
      .SrcConnectionID = hdr.SrcConnectionID,
      .DestConnectionID = hdr.DestConnectionID,
  };
  // An empty token leaves the optional unset, so that no "token" member is written.
  if (!hdr.Token.empty()) h.Token = token{.Raw = hdr.Token};
  return h;
}

packetHeader transformLongHeader(const wire::ExtendedHeader& hdr) {
  packetHeader h = transformHeader(hdr.Header);
  h.PacketNumber = hdr.PacketNumber;
  h.KeyPhaseBit = hdr.KeyPhase;
  return h;
}

shortHeader transformShortHeader(const logging::ShortHeader& hdr) {
  return {.DestConnectionID = hdr.DestConnectionID,
          .PacketNumber = hdr.PacketNumber,
          .KeyPhaseBit = hdr.KeyPhase};
}

void packetHeaderVersionNegotiation::Encode(json::Writer& w) const {
  w.BeginObject();
  w.LiteralKey("packet_type", "version_negotiation");
  w.IntKey("scil", int64_t(SrcConnectionID.size()));
  w.Key("scid");
  writeConnectionID(w, SrcConnectionID);
  w.IntKey("dcil", int64_t(DestConnectionID.size()));
  w.Key("dcid");
  writeConnectionID(w, DestConnectionID);
  w.EndObject();
}

void packetHeaderWithType::Encode(json::Writer& w) const {
  w.BeginObject();
  w.StringKey("packet_type", packetTypeString(PacketType));
  w.EndObject();
}

void packetHeaderWithTypeAndPacketNumber::Encode(json::Writer& w) const {
  w.BeginObject();
  // PacketType is already text here, so it does not pass through packetTypeString.
  w.StringKey("packet_type", PacketType);
  w.IntKey("packet_number", PacketNumber);
  w.EndObject();
}

}  // namespace quic::qlog
