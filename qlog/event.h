#pragma once
// The event records of a qlog trace: one per kind of event line.
//
// Each record names its category and event (the line's "name" is "<category>:<name>") and
// writes the members of the line's "data" object with Encode. Records are built and written
// during the tracer call that reports them, so they hold views of the caller's values (headers,
// frames, parameters, the error) instead of copies.

#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/wire/ack_frame.h"
#include "internal/wire/transport_parameters.h"
#include "logging/frame.h"
#include "logging/types.h"
#include "platform/base/error.h"
#include "platform/json/writer.h"
#include "platform/net/addr.h"
#include "qlog/frame.h"
#include "qlog/packet_header.h"
#include "qlog/types.h"

namespace quic::qlog {

namespace json = platform::json;
using std::chrono::nanoseconds;

struct eventConnectionStarted {
  static constexpr category Category = categoryTransport;
  static constexpr std::string_view Name = "connection_started";
  const platform::net::Addr& SrcAddr;
  const platform::net::Addr& DestAddr;
  const protocol::ConnectionID& SrcConnectionID;
  const protocol::ConnectionID& DestConnectionID;
  void Encode(json::Writer& w) const;
};

struct eventVersionNegotiated {
  static constexpr category Category = categoryTransport;
  static constexpr std::string_view Name = "version_information";
  std::span<const protocol::VersionNumber> clientVersions;
  std::span<const protocol::VersionNumber> serverVersions;
  protocol::VersionNumber chosenVersion;
  void Encode(json::Writer& w) const;
};

// Members by the first kind the error is or wraps: stateless reset, handshake time-out, idle
// time-out, application error, transport error, Version Negotiation error; none for others.
struct eventConnectionClosed {
  static constexpr category Category = categoryTransport;
  static constexpr std::string_view Name = "connection_closed";
  const Error& e;
  void Encode(json::Writer& w) const;
};

// parameters_set: the server-only parameters appear when the server sent them.
struct eventTransportParameters {
  static constexpr category Category = categoryTransport;
  static constexpr std::string_view Name = "parameters_set";
  owner Owner;
  protocol::Perspective SentBy;
  const wire::TransportParameters& tp;
  void Encode(json::Writer& w) const;
};

// The "header" member of packet_sent and packet_received.
using packetEventHeader = std::variant<packetHeader, shortHeader>;

// The parts of packet_sent and packet_received. They are inline, as are the 1-RTT header and
// the STREAM and ACK frames they write, so that the whole line of a packet of bulk transfer is
// one piece of code in which the compiler knows the writer's state (where commas go, which
// checks pass) and keeps it out of memory; the rarer parts are functions that take the writer
// by value and return it, which keeps that so.
json::Writer encodeLongHeader(json::Writer w, const packetHeader& h);
[[gnu::always_inline]] inline void writeHeader(json::Writer& w, const packetEventHeader& h) {
  w.Key("header");
  if (const auto* s = std::get_if<shortHeader>(&h)) {
    s->Encode(w);
  } else {
    w = encodeLongHeader(w, std::get<packetHeader>(h));
  }
}
// "raw": "length" always, "payload_length" when not zero.
[[gnu::always_inline]] inline void writeRaw(json::Writer& w, protocol::ByteCount length,
                                            protocol::ByteCount payloadLength) {
  w.ObjectKey("raw");
  w.IntKey("length", length);
  if (payloadLength != 0) w.IntKey("payload_length", payloadLength);
  w.EndObject();
}

// packet_sent and packet_received: "header", "raw", "frames" (the ACK frame first when there
// is one, then Frames; [] when there are none).
struct eventPacketSent {
  static constexpr category Category = categoryTransport;
  static constexpr std::string_view Name = "packet_sent";
  packetEventHeader Header;
  protocol::ByteCount Length = 0;
  protocol::ByteCount PayloadLength = 0;
  const wire::AckFrame* Ack = nullptr;
  std::span<const logging::Frame> Frames;
  [[gnu::always_inline]] void Encode(json::Writer& w) const {
    writeHeader(w, Header);
    writeRaw(w, Length, PayloadLength);
    w.ArrayKey("frames");
    if (Ack) encodeAckFrame(w, *Ack);
    for (const logging::Frame& f : Frames)
      encodeFrame(w, f);
    w.EndArray();
  }
};

struct eventPacketReceived {
  static constexpr category Category = categoryTransport;
  static constexpr std::string_view Name = "packet_received";
  packetEventHeader Header;
  protocol::ByteCount Length = 0;
  protocol::ByteCount PayloadLength = 0;
  std::span<const logging::Frame> Frames;
  [[gnu::always_inline]] void Encode(json::Writer& w) const {
    writeHeader(w, Header);
    writeRaw(w, Length, PayloadLength);
    w.ArrayKey("frames");
    for (const logging::Frame& f : Frames)
      encodeFrame(w, f);
    w.EndArray();
  }
};

struct eventRetryReceived {
  static constexpr category Category = categoryTransport;
  static constexpr std::string_view Name = "packet_received";
  packetHeader Header;
  void Encode(json::Writer& w) const;
};

struct eventVersionNegotiationReceived {
  static constexpr category Category = categoryTransport;
  static constexpr std::string_view Name = "packet_received";
  packetHeaderVersionNegotiation Header;
  std::span<const protocol::VersionNumber> SupportedVersions;
  void Encode(json::Writer& w) const;
};

struct eventPacketBuffered {
  static constexpr category Category = categoryTransport;
  static constexpr std::string_view Name = "packet_buffered";
  logging::PacketType PacketType;
  protocol::ByteCount PacketSize = 0;
  void Encode(json::Writer& w) const;
};

struct eventPacketDropped {
  static constexpr category Category = categoryTransport;
  static constexpr std::string_view Name = "packet_dropped";
  logging::PacketType PacketType;
  protocol::ByteCount PacketSize = 0;
  logging::PacketDropReason Trigger;
  void Encode(json::Writer& w) const;
};

// The recovery state that metrics_updated reports.
struct metrics {
  nanoseconds MinRTT{0};
  nanoseconds SmoothedRTT{0};
  nanoseconds LatestRTT{0};
  nanoseconds RTTVariance{0};
  protocol::ByteCount CongestionWindow = 0;
  protocol::ByteCount BytesInFlight = 0;
  int PacketsInFlight = 0;
};

// Writes only what differs from Last (everything when there is no Last); "packets_in_flight"
// is also left out when it is 0.
struct eventMetricsUpdated {
  static constexpr category Category = categoryRecovery;
  static constexpr std::string_view Name = "metrics_updated";
  const metrics* Last = nullptr;
  const metrics& Current;
  void Encode(json::Writer& w) const;
};

struct eventUpdatedPTO {
  static constexpr category Category = categoryRecovery;
  static constexpr std::string_view Name = "metrics_updated";
  uint32_t Value = 0;
  void Encode(json::Writer& w) const;
};

struct eventPacketLost {
  static constexpr category Category = categoryRecovery;
  static constexpr std::string_view Name = "packet_lost";
  std::string_view PacketType;  // from the encryption level
  protocol::PacketNumber PacketNumber = 0;
  logging::PacketLossReason Trigger;
  void Encode(json::Writer& w) const;
};

struct eventCongestionStateUpdated {
  static constexpr category Category = categoryRecovery;
  static constexpr std::string_view Name = "congestion_state_updated";
  logging::CongestionState state;
  void Encode(json::Writer& w) const;
};

struct eventLossTimerSet {
  static constexpr category Category = categoryRecovery;
  static constexpr std::string_view Name = "loss_timer_updated";
  logging::TimerType TimerType;
  logging::EncryptionLevel EncLevel;
  nanoseconds Delta{0};  // the time-out minus the event's time; negative when it has passed
  void Encode(json::Writer& w) const;
};

struct eventLossTimerExpired {
  static constexpr category Category = categoryRecovery;
  static constexpr std::string_view Name = "loss_timer_updated";
  logging::TimerType TimerType;
  logging::EncryptionLevel EncLevel;
  void Encode(json::Writer& w) const;
};

struct eventLossTimerCanceled {
  static constexpr category Category = categoryRecovery;
  static constexpr std::string_view Name = "loss_timer_updated";
  void Encode(json::Writer& w) const;
};

// "generation" is written for the 1-RTT key types only.
struct eventKeyUpdated {
  static constexpr category Category = categorySecurity;
  static constexpr std::string_view Name = "key_updated";
  keyUpdateTrigger Trigger;
  keyType KeyType;
  protocol::KeyPhase Generation;
  void Encode(json::Writer& w) const;
};

// "trigger":"tls" for the keys of the other levels, "generation" for the 1-RTT keys.
struct eventKeyDiscarded {
  static constexpr category Category = categorySecurity;
  static constexpr std::string_view Name = "key_discarded";
  keyType KeyType;
  protocol::KeyPhase Generation;
  void Encode(json::Writer& w) const;
};

}  // namespace quic::qlog
