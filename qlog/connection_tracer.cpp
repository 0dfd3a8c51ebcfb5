/*
 * Turns a connection's tracer callbacks into qlog events, one JSON object per line. Event
 * callbacks go through withEvents, which locks the writer, waits for room and reads the time, and
 * then through recordEvent, which encodes the event into the writer's buffer. The same lock covers
 * lastMetrics, which one metrics event leaves for the next to compare with. Event times count from
 * referenceTime, set in the constructor, while the header line is built from the wall clock. Close
 * finishes the writer and logs a failure; the destructor calls it as well.
 */
#include "qlog/connection_tracer.h"

#include <algorithm>
#include <array>

#include "internal/utils/rtt_stats.h"
#include "internal/wire/extended_header.h"
#include "internal/wire/header.h"
#include "platform/log/log.h"
#include "qlog/qlog.h"
#include "qlog/trace.h"

namespace quic::qlog {

namespace {

// An empty WallNow falls back to the system clock, so a clock need not supply one.
std::chrono::system_clock::time_point wallNow(const traceClock& c) {
  return c.WallNow ? c.WallNow() : std::chrono::system_clock::now();
}

// "<category>:<name>", joined when compiling.
template <class E>
struct eventName {
  static constexpr std::string_view category = String(E::Category);
  // The 1 is for the colon: a 9-character category and an 11-character name give 21. No
  // terminating NUL is counted, so the text may only be read together with this size.
  static constexpr size_t size = category.size() + 1 + E::Name.size();
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> t{};
    auto end = std::copy(category.begin(), category.end(), t.begin());
    *end++ = ':';
    std::copy(E::Name.begin(), E::Name.end(), end);
    return t;
  }();
  // Views text, which is a static member and so outlives every use of the name. The joining
  // happens once per event type during compilation, and recording an event only copies the
  // finished key.
  static constexpr json::Name name{std::string_view(text.data(), size)};
};

}  // namespace

// The header line reads this->clock because the parameter of the same name has been moved from by
// then. Members are initialised in the order the class declares them, so clock has to stay
// declared ahead of referenceTime and writer.
connectionTracer::connectionTracer(std::unique_ptr<utils::WriteCloser> w, logging::Perspective p,
                                   const logging::ConnectionID& odcid, traceClock clock)
    : perspective(p),
      odcid(odcid),
      clock(std::move(clock)),
      referenceTime(now()),
      writer(std::move(w), traceHeaderLine(p, odcid, wallNow(this->clock))) {}

// A tracer that was closed explicitly gets a second Close here, so writer.Close has to accept
// being called again.
connectionTracer::~connectionTracer() { Close(); }

// Runs emit with the writer locked and room for n events, or not at all when WaitForRoom returns
// false. n must cover the largest number of recordEvent calls emit can make. The time is read
// after the wait and under the lock, so events enter the buffer in the order of their times, and
// events from one callback share a single time.
template <int n, class F>
void connectionTracer::withEvents(F&& emit) {
  auto lk = writer.Lock();
  if (!writer.WaitForRoom(lk, n)) return;
  emit(now());
}

// Must run inside a withEvents callback, since it writes to the shared buffer without locking. The
// event is encoded in full before this returns, which is why event structs can hold spans and
// pointers to the caller's arguments instead of copies.
template <class E>
void connectionTracer::recordEvent(monotime t, const E& details) {
  json::Buffer& b = writer.Buffer();
  json::Writer w(b);
  w.BeginObject();
  // An event 250 ms after the tracer was built is written with time 250, whatever the wall clock
  // has done since.
  millisecondsKey(w, "time", t - referenceTime);
  w.LiteralKey("name", eventName<E>::name);
  w.ObjectKey("data");
  details.Encode(w);
  w.EndObject();
  w.EndObject();
  b.Append('\n');
  // Called once per event, after the closing newline, so the writer counts whole lines only.
  writer.Added();
}

// The error is logged and not returned, as the destructor has nobody to pass it to.
void connectionTracer::Close() {
  if (Error err = writer.Close()) platform::log::Printf("exporting qlog failed: {}\n", err);
}

void connectionTracer::StartedConnection(const platform::net::Addr& local,
                                         const platform::net::Addr& remote,
                                         const logging::ConnectionID& srcConnID,
                                         const logging::ConnectionID& destConnID) {
  // Only UDP endpoints have a qlog form; an unset address is none.
  if (!local.IsValid() || !remote.IsValid()) return;
  // Reached only with two valid addresses; otherwise no lock is taken and no line is written.
  withEvents([&](monotime t) {
    recordEvent(t, eventConnectionStarted{.SrcAddr = local,
                                          .DestAddr = remote,
                                          .SrcConnectionID = srcConnID,
                                          .DestConnectionID = destConnID});
  });
}

void connectionTracer::NegotiatedVersion(logging::VersionNumber chosen,
                                         std::span<const logging::VersionNumber> client,
                                         std::span<const logging::VersionNumber> server) {
  withEvents([&](monotime t) {
    recordEvent(t,
                eventVersionNegotiated{
                    .clientVersions = client, .serverVersions = server, .chosenVersion = chosen});
  });
}

void connectionTracer::ClosedConnection(const Error& e) {
  withEvents([&](monotime t) { recordEvent(t, eventConnectionClosed{.e = e}); });
}

// The owner follows from comparing sides. In a client's trace, sent parameters have sentBy client,
// which equals perspective and gives ownerLocal; received ones have sentBy server and give
// ownerRemote.
void connectionTracer::recordTransportParameters(const wire::TransportParameters& tp,
                                                 protocol::Perspective sentBy) {
  withEvents([&](monotime t) {
    recordEvent(
        t,
        eventTransportParameters{
            .Owner = sentBy == perspective ? ownerLocal : ownerRemote, .SentBy = sentBy, .tp = tp});
  });
}

void connectionTracer::SentTransportParameters(const wire::TransportParameters& tp) {
  recordTransportParameters(tp, perspective);
}

void connectionTracer::ReceivedTransportParameters(const wire::TransportParameters& tp) {
  recordTransportParameters(tp, protocol::Opposite(perspective));
}

void connectionTracer::SentLongHeaderPacket(const wire::ExtendedHeader& hdr,
                                            logging::ByteCount packetSize,
                                            const wire::AckFrame* ack,
                                            std::vector<logging::Frame> frames) {
  withEvents([&](monotime t) {
    recordEvent(t, eventPacketSent{.Header = transformLongHeader(hdr),
                                   .Length = packetSize,
                                   .PayloadLength = hdr.Header.Length,
                                   .Ack = ack,
                                   .Frames = frames});
  });
}

void connectionTracer::SentShortHeaderPacket(const logging::ShortHeader& hdr,
                                             logging::ByteCount packetSize,
                                             const wire::AckFrame* ack,
                                             std::vector<logging::Frame> frames) {
  withEvents([&](monotime t) {
    recordEvent(t, eventPacketSent{.Header = transformShortHeader(hdr),
                                   .Length = packetSize,
                                   .Ack = ack,
                                   .Frames = frames});
  });
}

void connectionTracer::ReceivedLongHeaderPacket(const wire::ExtendedHeader& hdr,
                                                logging::ByteCount packetSize,
                                                std::vector<logging::Frame> frames) {
  withEvents([&](monotime t) {
    recordEvent(t, eventPacketReceived{.Header = transformLongHeader(hdr),
                                       .Length = packetSize,
                                       .PayloadLength = hdr.Header.Length,
                                       .Frames = frames});
  });
}

// For a 1200-byte packet with an 8-byte connection ID and a 2-byte packet number, the payload is
// 1200 - 1 - 8 - 2 = 1189 bytes. The long-header variant needs no such sum, because that header
// has a Length field.
void connectionTracer::ReceivedShortHeaderPacket(const logging::ShortHeader& hdr,
                                                 logging::ByteCount packetSize,
                                                 std::vector<logging::Frame> frames) {
  // The payload follows the first byte, the destination connection ID and the packet number.
  const logging::ByteCount payload =
      packetSize - 1 - hdr.DestConnectionID.Len() - logging::ByteCount(hdr.PacketNumberLen);
  withEvents([&](monotime t) {
    recordEvent(t, eventPacketReceived{.Header = transformShortHeader(hdr),
                                       .Length = packetSize,
                                       .PayloadLength = payload,
                                       .Frames = frames});
  });
}

// A Retry packet has no packet number, so it comes with the plain header and not the extended one.
void connectionTracer::ReceivedRetry(const wire::Header& hdr) {
  withEvents(
      [&](monotime t) { recordEvent(t, eventRetryReceived{.Header = transformHeader(hdr)}); });
}

// Version negotiation is independent of the QUIC version, so its connection IDs may be longer than
// the 20 bytes version 1 allows; hence the arbitrary-length type.
void connectionTracer::ReceivedVersionNegotiationPacket(
    const protocol::ArbitraryLenConnectionID& dest, const protocol::ArbitraryLenConnectionID& src,
    std::span<const logging::VersionNumber> versions) {
  withEvents([&](monotime t) {
    recordEvent(t, eventVersionNegotiationReceived{
                       .Header = {.SrcConnectionID = src.Bytes(), .DestConnectionID = dest.Bytes()},
                       .SupportedVersions = versions});
  });
}

void connectionTracer::BufferedPacket(logging::PacketType pt, logging::ByteCount size) {
  withEvents([&](monotime t) {
    recordEvent(t, eventPacketBuffered{.PacketType = pt, .PacketSize = size});
  });
}

void connectionTracer::DroppedPacket(logging::PacketType pt, logging::ByteCount size,
                                     logging::PacketDropReason reason) {
  withEvents([&](monotime t) {
    recordEvent(t, eventPacketDropped{.PacketType = pt, .PacketSize = size, .Trigger = reason});
  });
}

// Passes the previous metrics along with the current ones, so the event can be encoded relative to
// them. Last is null for the first event, when there is nothing to compare with.
void connectionTracer::UpdatedMetrics(const utils::RTTStats& rttStats, logging::ByteCount cwnd,
                                      logging::ByteCount bytesInFlight, int packetsInFlight) {
  const metrics m{
      .MinRTT = rttStats.MinRTT(),
      .SmoothedRTT = rttStats.SmoothedRTT(),
      .LatestRTT = rttStats.LatestRTT(),
      .RTTVariance = rttStats.MeanDeviation(),
      .CongestionWindow = cwnd,
      .BytesInFlight = bytesInFlight,
      .PacketsInFlight = packetsInFlight,
  };
  withEvents([&](monotime t) {
    recordEvent(t,
                eventMetricsUpdated{.Last = lastMetrics ? &*lastMetrics : nullptr, .Current = m});
    // Has to follow recordEvent: Last points at lastMetrics, and assigning earlier would make both
    // sides equal. Being inside the callback, it is also skipped when the event is not recorded,
    // so the next comparison is still with the last metrics that reached the trace.
    lastMetrics = m;
  });
}

void connectionTracer::UpdatedPTOCount(uint32_t value) {
  withEvents([&](monotime t) { recordEvent(t, eventUpdatedPTO{.Value = value}); });
}

void connectionTracer::LostPacket(logging::EncryptionLevel encLevel, logging::PacketNumber pn,
                                  logging::PacketLossReason lossReason) {
  withEvents([&](monotime t) {
    recordEvent(t, eventPacketLost{.PacketType = encLevelToPacketTypeString(encLevel),
                                   .PacketNumber = pn,
                                   .Trigger = lossReason});
  });
}

void connectionTracer::UpdatedCongestionState(logging::CongestionState state) {
  withEvents([&](monotime t) { recordEvent(t, eventCongestionStateUpdated{.state = state}); });
}

// The timeout is an absolute time, logged as the distance from the event's own time: a deadline 25
// ms after t gives a Delta of 25 ms. Time spent waiting for room shortens it, as t is read after
// the wait.
void connectionTracer::SetLossTimer(logging::TimerType tt, logging::EncryptionLevel encLevel,
                                    monotime timeout) {
  withEvents([&](monotime t) {
    recordEvent(t, eventLossTimerSet{.TimerType = tt, .EncLevel = encLevel, .Delta = timeout - t});
  });
}

void connectionTracer::LossTimerExpired(logging::TimerType tt, logging::EncryptionLevel encLevel) {
  withEvents([&](monotime t) {
    recordEvent(t, eventLossTimerExpired{.TimerType = tt, .EncLevel = encLevel});
  });
}

void connectionTracer::LossTimerCanceled() {
  withEvents([&](monotime t) { recordEvent(t, eventLossTimerCanceled{}); });
}

// Keys that come from the TLS handshake are logged as generation 0; later generations are reported
// through UpdatedKey. One call covers one side's key, so a level with keys for both sides takes
// two calls.
void connectionTracer::UpdatedKeyFromTLS(logging::EncryptionLevel encLevel,
                                         logging::Perspective pers) {
  withEvents([&](monotime t) {
    recordEvent(t, eventKeyUpdated{.Trigger = keyUpdateTLS,
                                   .KeyType = encLevelToKeyType(encLevel, pers),
                                   .Generation = 0});
  });
}

// A key update replaces the 1-RTT keys of both directions together, so it gives two events with
// the same trigger, generation and time. remote tells whether the peer started the update. Room
// for both is claimed at once, so no other event can come between them.
void connectionTracer::UpdatedKey(logging::KeyPhase generation, bool remote) {
  const keyUpdateTrigger trigger = remote ? keyUpdateRemote : keyUpdateLocal;
  withEvents<2>([&](monotime t) {
    recordEvent(t, eventKeyUpdated{
                       .Trigger = trigger, .KeyType = keyTypeClient1RTT, .Generation = generation});
    recordEvent(t, eventKeyUpdated{
                       .Trigger = trigger, .KeyType = keyTypeServer1RTT, .Generation = generation});
  });
}

void connectionTracer::DroppedEncryptionLevel(logging::EncryptionLevel encLevel) {
  // Two is the upper bound: the 0-RTT branch records a single event, the other levels one for each
  // side's key.
  withEvents<2>([&](monotime t) {
    if (encLevel == logging::Encryption0RTT) {
      // Only one side ever holds 0-RTT keys: the client writes them, the server reads them.
      recordEvent(t, eventKeyDiscarded{.KeyType = encLevelToKeyType(encLevel, perspective)});
      return;
    }
    recordEvent(
        t, eventKeyDiscarded{.KeyType = encLevelToKeyType(encLevel, logging::PerspectiveServer)});
    recordEvent(
        t, eventKeyDiscarded{.KeyType = encLevelToKeyType(encLevel, logging::PerspectiveClient)});
  });
}

// Counterpart of UpdatedKey for a retired generation: both 1-RTT keys go together, again under one
// lock and with one time.
void connectionTracer::DroppedKey(logging::KeyPhase generation) {
  withEvents<2>([&](monotime t) {
    recordEvent(t, eventKeyDiscarded{.KeyType = keyTypeServer1RTT, .Generation = generation});
    recordEvent(t, eventKeyDiscarded{.KeyType = keyTypeClient1RTT, .Generation = generation});
  });
}

// Takes ownership of w, which passes to the tracer's writer. No clock is given, so the
// constructor's default applies. Releasing the last reference runs the destructor and with it
// Close, so a caller that drops the tracer still gets the trace finished.
std::shared_ptr<logging::ConnectionTracer> NewConnectionTracer(
    std::unique_ptr<utils::WriteCloser> w, logging::Perspective p,
    const logging::ConnectionID& odcid) {
  return std::make_shared<connectionTracer>(std::move(w), p, odcid);
}

}  // namespace quic::qlog
