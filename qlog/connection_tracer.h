#pragma once
// connectionTracer: the qlog tracer behind NewConnectionTracer (qlog.h). Declared here so that
// tests can give it a clock of their own.
//
// Each operation takes the trace's mutex, waits for room (trace_writer.h), reads the clock once
// and encodes its event(s) straight into the trace's buffer, in that order, and releases the
// mutex; so the times in a file never decrease and the two events of one operation carry the
// same time. Everything an event needs is read during the call; nothing borrowed from the
// caller is kept.
//
// Threads: the operations may be called from any thread (the connection's event loop, the task
// that builds the connection, the task that delivers packets); the trace's one mutex serialises
// them and guards lastMetrics. Close is the last call the connection makes; an operation
// arriving afterwards from another thread writes nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/utils/buffered_write_closer.h"
#include "logging/tracer.h"
#include "platform/base/time.h"
#include "qlog/event.h"
#include "qlog/trace_writer.h"

namespace quic::qlog {

// Where a tracer reads the time: a monotonic clock for the events' relative times and the wall
// clock for the header's reference time. Empty functions mean the system clocks.
struct traceClock {
  std::function<monotime()> Now;
  std::function<std::chrono::system_clock::time_point()> WallNow;
};

class connectionTracer final : public logging::ConnectionTracer {
 public:
  connectionTracer(std::unique_ptr<utils::WriteCloser> w, logging::Perspective p,
                   const logging::ConnectionID& odcid, traceClock clock = {});
  // Ends the trace unless Close did.
  ~connectionTracer() override;

  void AcknowledgedPacket(logging::EncryptionLevel, logging::PacketNumber) override {}
  void BufferedPacket(logging::PacketType pt, logging::ByteCount size) override;
  void Close() override;
  void ClosedConnection(const Error& e) override;
  void DroppedEncryptionLevel(logging::EncryptionLevel encLevel) override;
  void DroppedKey(logging::KeyPhase generation) override;
  void DroppedPacket(logging::PacketType pt, logging::ByteCount size,
                     logging::PacketDropReason reason) override;
  void LossTimerCanceled() override;
  void LossTimerExpired(logging::TimerType tt, logging::EncryptionLevel encLevel) override;
  void LostPacket(logging::EncryptionLevel encLevel, logging::PacketNumber pn,
                  logging::PacketLossReason lossReason) override;
  void NegotiatedVersion(logging::VersionNumber chosen,
                         std::span<const logging::VersionNumber> client,
                         std::span<const logging::VersionNumber> server) override;
  void ReceivedLongHeaderPacket(const wire::ExtendedHeader& hdr, logging::ByteCount packetSize,
                                std::vector<logging::Frame> frames) override;
  void ReceivedRetry(const wire::Header& hdr) override;
  void ReceivedShortHeaderPacket(const logging::ShortHeader& hdr, logging::ByteCount packetSize,
                                 std::vector<logging::Frame> frames) override;
  void ReceivedTransportParameters(const wire::TransportParameters& tp) override;
  void ReceivedVersionNegotiationPacket(const protocol::ArbitraryLenConnectionID& dest,
                                        const protocol::ArbitraryLenConnectionID& src,
                                        std::span<const logging::VersionNumber> versions) override;
  void SentLongHeaderPacket(const wire::ExtendedHeader& hdr, logging::ByteCount packetSize,
                            const wire::AckFrame* ack, std::vector<logging::Frame> frames) override;
  void SentShortHeaderPacket(const logging::ShortHeader& hdr, logging::ByteCount packetSize,
                             const wire::AckFrame* ack,
                             std::vector<logging::Frame> frames) override;
  void SentTransportParameters(const wire::TransportParameters& tp) override;
  void SetLossTimer(logging::TimerType tt, logging::EncryptionLevel encLevel,
                    monotime timeout) override;
  void StartedConnection(const platform::net::Addr& local, const platform::net::Addr& remote,
                         const logging::ConnectionID& srcConnID,
                         const logging::ConnectionID& destConnID) override;
  void UpdatedCongestionState(logging::CongestionState state) override;
  void UpdatedKey(logging::KeyPhase generation, bool remote) override;
  void UpdatedKeyFromTLS(logging::EncryptionLevel encLevel, logging::Perspective pers) override;
  void UpdatedMetrics(const utils::RTTStats& rttStats, logging::ByteCount cwnd,
                      logging::ByteCount bytesInFlight, int packetsInFlight) override;
  void UpdatedPTOCount(uint32_t value) override;

 private:
  // Runs emit(now) under the trace's mutex once there is room for n events, unless the trace is
  // closed or failed.
  template <int n = 1, class F>
  void withEvents(F&& emit);
  // Encodes one event line stamped now into the trace's buffer; the mutex is held.
  template <class E>
  void recordEvent(monotime now, const E& details);
  void recordTransportParameters(const wire::TransportParameters& tp, protocol::Perspective sentBy);
  monotime now() const { return clock.Now ? clock.Now() : platform::base::Now(); }

  const logging::Perspective perspective;
  const logging::ConnectionID odcid;
  const traceClock clock;
  const monotime referenceTime;        // the monotonic time of creation
  std::optional<metrics> lastMetrics;  // guarded by the trace's mutex
  traceWriter writer;                  // last: the writer thread may serve it at once
};

}  // namespace quic::qlog
