/*
 * Turns each event record into the members of its line's "data" object. Every Encode writes keys
 * and values straight into the caller's json::Writer and neither opens nor closes the enclosing
 * object, so it must run while that object is open. Records hold views of the caller's values, so
 * they have to be encoded before the reporting call returns. Members are written in statement
 * order, and many are left out when their value is zero, absent or unchanged.
 */
#include "qlog/event.h"

#include "internal/qerr/errors.h"
#include "qlog/frame.h"

namespace quic::qlog {

namespace {

// Writes only the array, so the caller must have written the key first. An empty span gives [].
void writeVersions(json::Writer& w, std::span<const protocol::VersionNumber> versions) {
  w.BeginArray();
  for (protocol::VersionNumber v : versions)
    writeVersion(w, v);
  w.EndArray();
}

std::string_view ownerOf(bool remote) { return String(remote ? ownerRemote : ownerLocal); }

}  // namespace

// "ip_version" is decided by the source address alone; the destination's family isn't checked.
void eventConnectionStarted::Encode(json::Writer& w) const {
  w.StringKey("ip_version", isIPv4(SrcAddr.IP()) ? "ipv4" : "ipv6");
  w.StringKey("src_ip", ipString(SrcAddr.IP()));
  w.IntKey("src_port", SrcAddr.Port());
  w.StringKey("dst_ip", ipString(DestAddr.IP()));
  w.IntKey("dst_port", DestAddr.Port());
  w.Key("src_cid");
  writeConnectionID(w, SrcConnectionID);
  w.Key("dst_cid");
  writeConnectionID(w, DestConnectionID);
}

// An empty list drops its key altogether instead of writing [], while the chosen version is
// written in every case.
void eventVersionNegotiated::Encode(json::Writer& w) const {
  if (!clientVersions.empty()) {
    w.Key("client_versions");
    writeVersions(w, clientVersions);
  }
  if (!serverVersions.empty()) {
    w.Key("server_versions");
    writeVersions(w, serverVersions);
  }
  w.Key("chosen_version");
  writeVersion(w, chosenVersion);
}

// The order of the tests decides the result when an error wraps several kinds, because the first
// match ends the chain. An error that matches none adds no members, leaving "data" empty.
void eventConnectionClosed::Encode(json::Writer& w) const {
  if (const auto* reset = As<qerr::StatelessResetError>(e)) {
    w.StringKey("owner", String(ownerRemote));
    w.LiteralKey("trigger", "stateless_reset");
    w.HexKey("stateless_reset_token", reset->Token);
  } else if (As<qerr::HandshakeTimeoutError>(e)) {
    w.StringKey("owner", String(ownerLocal));
    w.LiteralKey("trigger", "handshake_timeout");
  } else if (As<qerr::IdleTimeoutError>(e)) {
    w.StringKey("owner", String(ownerLocal));
    w.LiteralKey("trigger", "idle_timeout");
  } else if (const auto* app = As<qerr::ApplicationError>(e)) {
    w.StringKey("owner", ownerOf(app->Remote));
    w.UintKey("application_code", app->ErrorCode);
    w.StringKey("reason", app->ErrorMessage);
  } else if (const auto* transport = As<qerr::TransportError>(e)) {
    // The transport code goes out as a name, whereas the application code above is written as a
    // number.
    w.StringKey("owner", ownerOf(transport->Remote));
    w.StringKey("connection_code", transportErrorName(transport->ErrorCode));
    w.StringKey("reason", transport->ErrorMessage);
  } else if (As<qerr::VersionNegotiationError>(e)) {
    w.LiteralKey("trigger", "version_mismatch");
  }
}

void eventTransportParameters::Encode(json::Writer& w) const {
  w.StringKey("owner", String(Owner));
  // Tests the sender's role, not Owner: Owner tells local from remote, and either side may be the
  // server.
  if (SentBy == protocol::PerspectiveServer) {
    w.Key("original_destination_connection_id");
    writeConnectionID(w, tp.OriginalDestinationConnectionID);
    if (tp.StatelessResetToken) w.HexKey("stateless_reset_token", *tp.StatelessResetToken);
    if (tp.RetrySourceConnectionID) {
      w.Key("retry_source_connection_id");
      writeConnectionID(w, *tp.RetrySourceConnectionID);
    }
  }
  w.Key("initial_source_connection_id");
  writeConnectionID(w, tp.InitialSourceConnectionID);
  w.BoolKey("disable_active_migration", tp.DisableActiveMigration);
  if (tp.MaxIdleTimeout.count() != 0) {
    millisecondsKey(w, "max_idle_timeout", tp.MaxIdleTimeout);
  }
  // Unlike the other limits, a zero here is written as an explicit null, so the key is present on
  // every line.
  if (tp.MaxUDPPayloadSize != 0) {
    w.IntKey("max_udp_payload_size", tp.MaxUDPPayloadSize);
  } else {
    w.NullKey("max_udp_payload_size");
  }
  if (tp.AckDelayExponent != 0) w.UintKey("ack_delay_exponent", tp.AckDelayExponent);
  if (tp.MaxAckDelay.count() != 0) millisecondsKey(w, "max_ack_delay", tp.MaxAckDelay);
  if (tp.ActiveConnectionIDLimit != 0) {
    w.UintKey("active_connection_id_limit", tp.ActiveConnectionIDLimit);
  }
  // Zero drops the key: InitialMaxData 0 writes nothing, 65536 writes "initial_max_data":65536.
  auto omitEmpty = [&w](json::Name k, int64_t v) {
    if (v != 0) w.IntKey(k, v);
  };
  omitEmpty("initial_max_data", tp.InitialMaxData);
  omitEmpty("initial_max_stream_data_bidi_local", tp.InitialMaxStreamDataBidiLocal);
  omitEmpty("initial_max_stream_data_bidi_remote", tp.InitialMaxStreamDataBidiRemote);
  omitEmpty("initial_max_stream_data_uni", tp.InitialMaxStreamDataUni);
  omitEmpty("initial_max_streams_bidi", tp.MaxBidiStreamNum);
  omitEmpty("initial_max_streams_uni", tp.MaxUniStreamNum);
  if (const auto& pa = tp.PreferredAddress) {
    w.ObjectKey("preferred_address");
    w.StringKey("ip_v4", ipString(pa->IPv4));
    w.IntKey("port_v4", pa->IPv4Port);
    w.StringKey("ip_v6", ipString(pa->IPv6));
    w.IntKey("port_v6", pa->IPv6Port);
    w.Key("connection_id");
    writeConnectionID(w, pa->ConnectionID);
    w.HexKey("stateless_reset_token", pa->StatelessResetToken);
    w.EndObject();
  }
  // Absence is marked by InvalidByteCount here, so the test is against that value and not against
  // zero.
  if (tp.MaxDatagramFrameSize != protocol::InvalidByteCount) {
    w.IntKey("max_datagram_frame_size", tp.MaxDatagramFrameSize);
  }
}

// The writer is a copy, so the caller must assign the result back, as writeHeader does; otherwise
// its own writer misses the state changes made here.
json::Writer encodeLongHeader(json::Writer w, const packetHeader& h) {
  h.Encode(w);
  return w;
}

void eventRetryReceived::Encode(json::Writer& w) const {
  w.Key("header");
  Header.Encode(w);
}

void eventVersionNegotiationReceived::Encode(json::Writer& w) const {
  w.Key("header");
  Header.Encode(w);
  w.Key("supported_versions");
  // No emptiness test here, so an empty list still appears as [].
  writeVersions(w, SupportedVersions);
}

void eventPacketBuffered::Encode(json::Writer& w) const {
  w.Key("header");
  packetHeaderWithType{.PacketType = PacketType}.Encode(w);
  // The payload length of 0 makes writeRaw leave out "payload_length": a PacketSize of 1200 gives
  // "raw":{"length":1200}.
  writeRaw(w, PacketSize, 0);
  w.LiteralKey("trigger", "keys_unavailable");
}

void eventPacketDropped::Encode(json::Writer& w) const {
  w.Key("header");
  packetHeaderWithType{.PacketType = PacketType}.Encode(w);
  writeRaw(w, PacketSize, 0);
  w.StringKey("trigger", String(Trigger));
}

void eventMetricsUpdated::Encode(json::Writer& w) const {
  const metrics& c = Current;
  // Without Last the value is written even when zero, and the zero passed as last is never
  // compared. With Last the comparison is in nanoseconds, so a change below one millisecond still
  // counts.
  auto rtt = [&](json::Name k, nanoseconds v, nanoseconds last) {
    if (!Last || v != last) millisecondsKey(w, k, v);
  };
  rtt("min_rtt", c.MinRTT, Last ? Last->MinRTT : nanoseconds{});
  rtt("smoothed_rtt", c.SmoothedRTT, Last ? Last->SmoothedRTT : nanoseconds{});
  rtt("latest_rtt", c.LatestRTT, Last ? Last->LatestRTT : nanoseconds{});
  rtt("rtt_variance", c.RTTVariance, Last ? Last->RTTVariance : nanoseconds{});
  if (!Last || c.CongestionWindow != Last->CongestionWindow) {
    w.IntKey("congestion_window", c.CongestionWindow);
  }
  if (!Last || c.BytesInFlight != Last->BytesInFlight) {
    w.IntKey("bytes_in_flight", c.BytesInFlight);
  }
  // Going from 1200 bytes in 1 packet to nothing in flight writes "bytes_in_flight":0 but no
  // "packets_in_flight".
  if ((!Last || c.PacketsInFlight != Last->PacketsInFlight) && c.PacketsInFlight != 0) {
    w.IntKey("packets_in_flight", c.PacketsInFlight);
  }
}

// Shares the event name "metrics_updated" with eventMetricsUpdated, but its line carries only this
// member.
void eventUpdatedPTO::Encode(json::Writer& w) const { w.UintKey("pto_count", Value); }

void eventPacketLost::Encode(json::Writer& w) const {
  w.Key("header");
  packetHeaderWithTypeAndPacketNumber{.PacketType = PacketType, .PacketNumber = PacketNumber}
      .Encode(w);
  w.StringKey("trigger", String(Trigger));
}

void eventCongestionStateUpdated::Encode(json::Writer& w) const {
  w.StringKey("new", String(state));
}

void eventLossTimerSet::Encode(json::Writer& w) const {
  // Set, expired and cancelled share the event name "loss_timer_updated"; "event_type" is what
  // tells them apart.
  w.LiteralKey("event_type", "set");
  w.StringKey("timer_type", String(TimerType));
  w.StringKey("packet_number_space", packetNumberSpaceString(EncLevel));
  millisecondsKey(w, "delta", Delta);
}

void eventLossTimerExpired::Encode(json::Writer& w) const {
  w.LiteralKey("event_type", "expired");
  w.StringKey("timer_type", String(TimerType));
  w.StringKey("packet_number_space", packetNumberSpaceString(EncLevel));
}

void eventLossTimerCanceled::Encode(json::Writer& w) const {
  w.LiteralKey("event_type", "cancelled");
}

void eventKeyUpdated::Encode(json::Writer& w) const {
  w.StringKey("trigger", String(Trigger));
  w.StringKey("key_type", String(KeyType));
  // Generation is ignored for the other key types, so its value doesn't matter there.
  if (is1RTT(KeyType)) w.UintKey("generation", Generation);
}

void eventKeyDiscarded::Encode(json::Writer& w) const {
  // The two is1RTT tests are complementary: a line has either "trigger" or "generation", never
  // both. They stand apart to keep "key_type" between them.
  if (!is1RTT(KeyType)) w.LiteralKey("trigger", "tls");
  w.StringKey("key_type", String(KeyType));
  if (is1RTT(KeyType)) w.UintKey("generation", Generation);
}

}  // namespace quic::qlog
