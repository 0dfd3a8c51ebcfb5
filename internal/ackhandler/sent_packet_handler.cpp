#include "internal/ackhandler/sent_packet_handler.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "internal/congestion/cubic_sender.h"
#include "internal/protocol/packet_number.h"
#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "platform/base/text.h"

namespace quic::ackhandler {
namespace {

using namespace std::chrono_literals;
using protocol::Encryption0RTT;
using protocol::Encryption1RTT;
using protocol::EncryptionHandshake;
using protocol::EncryptionInitial;
using std::chrono::nanoseconds;

// The time threshold of loss detection, as a factor of the RTT.
constexpr double timeThreshold = 9.0 / 8;

monotime addSaturating(monotime t, nanoseconds d) {
  int64_t r = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &r)) {
    return d.count() > 0 ? monotime::max() : monotime::min();
  }
  return monotime(nanoseconds(r));
}

ByteCount addSaturating(ByteCount a, ByteCount b) {
  ByteCount r = 0;
  if (__builtin_add_overflow(a, b, &r)) return protocol::MaxByteCount;
  return r;
}

// 9/8 x rtt, truncated to whole nanoseconds (saturating), at least the timer granularity.
nanoseconds lossDelayFor(nanoseconds rtt) {
  double d = double(rtt.count()) * timeThreshold;
  nanoseconds delay = d < 9.2e18 ? nanoseconds(int64_t(d)) : nanoseconds::max();
  return std::max(delay, nanoseconds(protocol::TimerGranularity));
}

// Time points in log lines: the offset from the clock's epoch.
std::string formatTime(monotime t) { return FormatDuration(t.time_since_epoch()); }

// Hands every frame that has a handler back through fn (OnAcked or OnLost): Frames first, then
// StreamFrames, each in list order. The frames are moved out; the lists keep their entries.
void handBack(packet* p, void (FrameHandler::*fn)(wire::Frame)) {
  for (Frame& f : p->Frames) {
    if (f.Handler) ((*f.Handler).*fn)(std::move(f.Frame));
  }
  for (StreamFrame& f : p->StreamFrames) {
    if (f.Handler) ((*f.Handler).*fn)(wire::Frame(std::move(f.Frame)));
  }
}

}  // namespace

sentPacketHandler::sentPacketHandler(PacketNumber initialPN, ByteCount initialMaxDatagramSize,
                                     utils::RTTStats& rttStats, bool clientAddressValidated,
                                     protocol::Perspective perspective,
                                     std::shared_ptr<logging::ConnectionTracer> tracer,
                                     utils::Logger logger, Clock clock)
    : initialPackets(newPacketNumberSpace(initialPN, false)),
      handshakePackets(newPacketNumberSpace(0, false)),
      appDataPackets(newPacketNumberSpace(0, true)),
      peerCompletedAddressValidation(perspective == protocol::PerspectiveServer),
      peerAddressValidated(perspective == protocol::PerspectiveClient || clientAddressValidated),
      congestion(congestion::NewCubicSender(rttStats, initialMaxDatagramSize, tracer)),
      rttStats(rttStats),
      perspective(perspective),
      tracer(std::move(tracer)),
      logger(std::move(logger)),
      clock(std::move(clock)) {}

std::unique_ptr<sentPacketHandler> newSentPacketHandler(
    PacketNumber initialPN, ByteCount initialMaxDatagramSize, utils::RTTStats& rttStats,
    bool clientAddressValidated, protocol::Perspective perspective,
    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger, Clock clock) {
  return std::make_unique<sentPacketHandler>(initialPN, initialMaxDatagramSize, rttStats,
                                             clientAddressValidated, perspective, std::move(tracer),
                                             std::move(logger), std::move(clock));
}

packetNumberSpace* sentPacketHandler::getPacketNumberSpace(EncryptionLevel level) {
  switch (level) {
    case EncryptionInitial:
      return initialPackets ? &*initialPackets : nullptr;
    case EncryptionHandshake:
      return handshakePackets ? &*handshakePackets : nullptr;
    case Encryption0RTT:
    case Encryption1RTT:
      return &appDataPackets;
  }
  fatal("invalid packet number space");
}

const packetNumberSpace* sentPacketHandler::getPacketNumberSpace(EncryptionLevel level) const {
  return const_cast<sentPacketHandler*>(this)->getPacketNumberSpace(level);
}

packetNumberSpace& sentPacketHandler::existingSpace(EncryptionLevel level) {
  packetNumberSpace* s = getPacketNumberSpace(level);
  if (s == nullptr) fatal("packet number space {} already dropped", level);
  return *s;
}

const packetNumberSpace& sentPacketHandler::existingSpace(EncryptionLevel level) const {
  return const_cast<sentPacketHandler*>(this)->existingSpace(level);
}

int sentPacketHandler::packetsInFlight() const {
  int n = appDataPackets.history.Len();
  if (initialPackets) n += initialPackets->history.Len();
  if (handshakePackets) n += handshakePackets->history.Len();
  return n;
}

void sentPacketHandler::traceMetrics() const {
  tracer->UpdatedMetrics(rttStats, congestion->GetCongestionWindow(), bytesInFlight,
                         packetsInFlight());
}

void sentPacketHandler::resetPTOCount() {
  if (tracer && ptoCount != 0) tracer->UpdatedPTOCount(0);
  ptoCount = 0;
}

// ---- Sending ----

void sentPacketHandler::SentPacket(monotime t, PacketNumber pn, PacketNumber largestAcked,
                                   std::vector<StreamFrame>&& streamFrames,
                                   std::vector<Frame>&& frames, EncryptionLevel level,
                                   ByteCount size, bool isPathMTUProbePacket) {
  bytesSent = addSaturating(bytesSent, size);
  packetNumberSpace& s = existingSpace(level);
  if (logger.Debug() && s.history.HasOutstandingPackets()) {
    for (PacketNumber p = std::max<PacketNumber>(0, s.largestSent + 1); p < pn; p++) {
      logger.Debugf("Skipping packet number {}", p);
    }
  }
  s.largestSent = pn;
  const bool ackEliciting = !streamFrames.empty() || !frames.empty();
  if (ackEliciting) {
    s.lastAckElicitingPacketTime = t;
    bytesInFlight += size;
    if (numProbesToSend > 0) numProbesToSend--;
  }
  congestion->OnPacketSent(t, bytesInFlight, pn, size, ackEliciting);
  if (!ackEliciting) {
    s.history.SentNonAckElicitingPacket(pn);
    // Before the peer completed address validation, even a packet without ack-eliciting
    // frames moves the client's anti-deadlock timer.
    if (!peerCompletedAddressValidation) setLossDetectionTimer();
    return;
  }
  packet* p = getPacket();
  p->SendTime = t;
  p->PacketNumber = pn;
  p->EncryptionLevel = level;
  p->Length = size;
  p->LargestAcked = largestAcked;
  // Swapped, not moved: the caller gets the pooled record's empty lists, with their storage.
  p->StreamFrames.swap(streamFrames);
  p->Frames.swap(frames);
  p->IsPathMTUProbePacket = isPathMTUProbePacket;
  p->includedInBytesInFlight = true;
  s.history.SentAckElicitingPacket(p);
  if (tracer) traceMetrics();
  setLossDetectionTimer();
}

std::pair<PacketNumber, PacketNumberLen> sentPacketHandler::PeekPacketNumber(
    EncryptionLevel level) const {
  const packetNumberSpace& s = existingSpace(level);
  PacketNumber pn = s.pns->Peek();
  return {pn, protocol::GetPacketNumberLengthForHeader(pn, s.largestAcked)};
}

PacketNumber sentPacketHandler::PopPacketNumber(EncryptionLevel level) {
  packetNumberSpace& s = existingSpace(level);
  auto [skipped, pn] = s.pns->Pop();
  if (skipped) {
    PacketNumber skippedPN = pn - 1;
    s.history.SkippedPacket(skippedPN);
    logger.Debugf("Skipping packet number {}", skippedPN);
  }
  return pn;
}

bool sentPacketHandler::QueueProbePacket(EncryptionLevel level) {
  packetNumberSpace* s = getPacketNumberSpace(level);
  if (s == nullptr) return false;
  packet* p = s->history.FirstOutstanding();
  if (p == nullptr) return false;
  queueFramesForRetransmission(p);
  removeFromBytesInFlight(p);
  s->history.DeclareLost(p->PacketNumber);
  putPacket(p);
  return true;
}

void sentPacketHandler::SetMaxDatagramSize(ByteCount size) { congestion->SetMaxDatagramSize(size); }

monotime sentPacketHandler::TimeUntilSend() const {
  return congestion->TimeUntilSend(bytesInFlight);
}

ackhandler::SendMode sentPacketHandler::SendMode(monotime now) const {
  const int tracked = packetsInFlight();
  if (isAmplificationLimited()) {
    logger.Debugf("Amplification window limited. Received {} bytes, already sent out {} bytes",
                  bytesReceived, bytesSent);
    return SendNone;
  }
  // Since MaxOutstandingSentPackets is below MaxTrackedSentPackets, new data stops first while
  // ACKs and probes can still go out.
  if (tracked >= protocol::MaxTrackedSentPackets) {
    logger.Debugf("Limited by the number of tracked packets: tracking {} packets, maximum {}",
                  tracked, protocol::MaxTrackedSentPackets);
    return SendNone;
  }
  if (numProbesToSend > 0) return ptoMode;
  if (!congestion->CanSend(bytesInFlight)) {
    logger.Debugf("Congestion limited: bytes in flight {}, window {}", bytesInFlight,
                  congestion->GetCongestionWindow());
    return SendAck;
  }
  if (tracked >= protocol::MaxOutstandingSentPackets) {
    logger.Debugf("Max outstanding limited: tracking {} packets, maximum: {}", tracked,
                  protocol::MaxOutstandingSentPackets);
    return SendAck;
  }
  if (!congestion->HasPacingBudget(now)) return SendPacingLimited;
  return SendAny;
}

// ---- Acknowledgements and loss ----

Result<bool> sentPacketHandler::ReceivedAck(const wire::AckFrame& ack, EncryptionLevel level,
                                            monotime rcvTime) {
  packetNumberSpace* s = getPacketNumberSpace(level);
  // Frames of a packet that dropped its own level's keys can still carry an ACK: nothing of
  // that space is left to acknowledge.
  if (s == nullptr) return false;
  const PacketNumber largestAcked = ack.LargestAcked();
  if (largestAcked > s->largestSent) {
    return qerr::TransportError{.ErrorCode = qerr::ProtocolViolation,
                                .ErrorMessage = "received ACK for an unsent packet"};
  }
  s->largestAcked = std::max(s->largestAcked, largestAcked);

  // A server completes address validation with the first protected packet it receives, and
  // an ACK at these levels is proof of that; the timer must move even if nothing new is acked.
  if (perspective == protocol::PerspectiveClient && !peerCompletedAddressValidation &&
      (level == EncryptionHandshake || level == Encryption1RTT)) {
    peerCompletedAddressValidation = true;
    logger.Debugf("Peer doesn't await address validation any longer.");
    setLossDetectionTimer();
  }

  const ByteCount priorInFlight = bytesInFlight;
  if (Error err = detectAndRemoveAckedPackets(ack, level)) {
    // The packets matched before the error went to their handlers and left the history; the
    // connection closes with the error, but the records must not leak.
    for (packet* p : ackedPackets) {
      removeFromBytesInFlight(p);
      putPacket(p);
    }
    ackedPackets.clear();
    return err;
  }
  if (ackedPackets.empty()) return false;

  // Only an ACK that newly acknowledges its largest packet gives an RTT sample.
  if (packet* p = ackedPackets.back(); p->PacketNumber == largestAcked) {
    // Initial and Handshake ACKs are sent at once; their delay is not the peer's choice.
    nanoseconds ackDelay{0};
    if (level == Encryption1RTT) ackDelay = std::min(ack.DelayTime, rttStats.MaxAckDelay());
    rttStats.UpdateRTT(rcvTime - p->SendTime, ackDelay, rcvTime);
    if (logger.Debug()) {
      logger.Debugf("\tupdated RTT: {} (σ: {})", FormatDuration(rttStats.SmoothedRTT()),
                    FormatDuration(rttStats.MeanDeviation()));
    }
    congestion->MaybeExitSlowStart();
  }

  detectLostPackets(rcvTime, level);

  bool acked1RTTPacket = false;
  for (packet* p : ackedPackets) {
    if (p->includedInBytesInFlight) {
      congestion->OnPacketAcked(p->PacketNumber, p->Length, priorInFlight, rcvTime);
    }
    if (p->EncryptionLevel == Encryption1RTT) acked1RTTPacket = true;
    removeFromBytesInFlight(p);
    putPacket(p);
  }
  ackedPackets.clear();

  // A client that is not sure the server validated its address keeps backing off.
  if (peerCompletedAddressValidation) resetPTOCount();
  numProbesToSend = 0;
  if (tracer) traceMetrics();
  setLossDetectionTimer();
  return acked1RTTPacket;
}

Error sentPacketHandler::detectAndRemoveAckedPackets(const wire::AckFrame& ack,
                                                     EncryptionLevel level) {
  packetNumberSpace& s = existingSpace(level);
  ackedPackets.clear();
  const std::vector<wire::AckRange>& ranges = ack.AckRanges;
  const size_t numRanges = ranges.size();
  const PacketNumber lowestAcked = ranges.back().Smallest;
  const PacketNumber largestAcked = ranges.front().Largest;
  // Ranges are walked from the lowest, i.e. from the end of the list.
  size_t rangeIndex = 0;

  Error walkErr = s.history.IterateFrom(lowestAcked, [&](packet* p) -> std::pair<bool, Error> {
    if (p->PacketNumber > largestAcked) return {false, nullptr};
    if (numRanges > 1) {
      const wire::AckRange* r = &ranges[numRanges - 1 - rangeIndex];
      while (p->PacketNumber > r->Largest && rangeIndex < numRanges - 1) {
        rangeIndex++;
        r = &ranges[numRanges - 1 - rangeIndex];
      }
      if (p->PacketNumber < r->Smallest) return {true, nullptr};  // in a gap
      if (p->PacketNumber > r->Largest) {
        return {false,
                Errorf("BUG: ackhandler would have acked wrong packet {}, while evaluating range "
                       "{} -> {}",
                       p->PacketNumber, r->Smallest, r->Largest)};
      }
    }
    if (p->skippedPacket) {
      return {false, qerr::TransportError{.ErrorCode = qerr::ProtocolViolation,
                                          .ErrorMessage = fmt::format(
                                              "received an ACK for skipped packet number: {} ({})",
                                              p->PacketNumber, level)}};
    }
    ackedPackets.push_back(p);
    return {true, nullptr};
  });

  if (logger.Debug() && !ackedPackets.empty()) {
    std::string pns;
    for (packet* p : ackedPackets) {
      if (!pns.empty()) pns += ' ';
      pns += std::to_string(p->PacketNumber);
    }
    logger.Debugf("\tnewly acked packets ({}): [{}]", ackedPackets.size(), pns);
  }

  for (size_t i = 0; i < ackedPackets.size(); i++) {
    packet* p = ackedPackets[i];
    if (p->LargestAcked != protocol::InvalidPacketNumber && level == Encryption1RTT) {
      lowestNotConfirmedAcked = std::max(lowestNotConfirmedAcked, p->LargestAcked + 1);
    }
    handBack(p, &FrameHandler::OnAcked);
    if (Error err = s.history.Remove(p->PacketNumber)) {
      // Only the records taken out so far belong to the caller now.
      ackedPackets.resize(i);
      return err;
    }
    if (tracer) tracer->AcknowledgedPacket(level, p->PacketNumber);
  }
  return walkErr;
}

void sentPacketHandler::detectLostPackets(monotime now, EncryptionLevel level) {
  packetNumberSpace& s = existingSpace(level);
  s.lossTime = monotime{};
  const nanoseconds lossDelay =
      lossDelayFor(std::max(rttStats.LatestRTT(), rttStats.SmoothedRTT()));
  // Packets sent at or before this time are lost. At or before: a packet's loss time is its send
  // time + lossDelay, and a timer firing exactly then must find it lost, not re-arm for the same
  // instant.
  const monotime lostSendTime = addSaturating(now, -lossDelay);
  const ByteCount priorInFlight = bytesInFlight;

  (void)s.history.Iterate([&](packet* p) -> std::pair<bool, Error> {
    if (p->PacketNumber > s.largestAcked) return {false, nullptr};
    bool lost = false;
    if (p->skippedPacket) {
      // Never sent, and the peer acknowledged above it without acknowledging it: it leaves
      // silently (it carries no send time to compare).
      lost = true;
    } else if (p->SendTime <= lostSendTime) {
      lost = true;
      logger.Debugf("\tlost packet {} (time threshold)", p->PacketNumber);
      if (tracer) {
        tracer->LostPacket(p->EncryptionLevel, p->PacketNumber, logging::PacketLossTimeThreshold);
      }
    } else if (s.largestAcked >= p->PacketNumber + packetThreshold) {
      lost = true;
      logger.Debugf("\tlost packet {} (reordering threshold)", p->PacketNumber);
      if (tracer) {
        tracer->LostPacket(p->EncryptionLevel, p->PacketNumber,
                           logging::PacketLossReorderingThreshold);
      }
    } else if (IsZero(s.lossTime)) {
      // Only the oldest packet not yet lost sets the loss time.
      s.lossTime = addSaturating(p->SendTime, lossDelay);
      if (logger.Debug()) {
        logger.Debugf("\tsetting loss timer for packet {} ({}) to {} (in {})", p->PacketNumber,
                      level, formatTime(s.lossTime), FormatDuration(lossDelay));
      }
    }
    if (!lost) return {true, nullptr};
    s.history.DeclareLost(p->PacketNumber);
    if (!p->skippedPacket) {
      removeFromBytesInFlight(p);
      queueFramesForRetransmission(p);
      if (!p->IsPathMTUProbePacket) {
        congestion->OnPacketLost(p->PacketNumber, p->Length, priorInFlight);
      }
    }
    putPacket(p);
    return {true, nullptr};
  });
}

void sentPacketHandler::queueFramesForRetransmission(packet* p) {
  if (p->Frames.empty() && p->StreamFrames.empty()) fatal("no frames");
  handBack(p, &FrameHandler::OnLost);
  p->Frames.clear();
  p->StreamFrames.clear();
}

void sentPacketHandler::removeFromBytesInFlight(packet* p) {
  if (!p->includedInBytesInFlight) return;
  if (p->Length > bytesInFlight) fatal("negative bytes_in_flight");
  bytesInFlight -= p->Length;
  p->includedInBytesInFlight = false;
}

// ---- Timer ----

ByteCount sentPacketHandler::AmplificationWindow() const {
  if (peerAddressValidated) return protocol::MaxByteCount;
  // 3 x bytesReceived - bytesSent, saturating: bytesReceived may be close to the maximum.
  const ByteCount limit = bytesReceived > protocol::MaxByteCount / amplificationFactor
                              ? protocol::MaxByteCount
                              : amplificationFactor * bytesReceived;
  return limit > bytesSent ? limit - bytesSent : 0;
}

bool sentPacketHandler::isAmplificationLimited() const {
  // bytesSent >= 3 x bytesReceived, without the product.
  return !peerAddressValidated && bytesSent / amplificationFactor >= bytesReceived;
}

bool sentPacketHandler::hasOutstandingCryptoPackets() const {
  return (initialPackets && initialPackets->history.HasOutstandingPackets()) ||
         (handshakePackets && handshakePackets->history.HasOutstandingPackets());
}

bool sentPacketHandler::hasOutstandingPackets() const {
  return appDataPackets.history.HasOutstandingPackets() || hasOutstandingCryptoPackets();
}

nanoseconds sentPacketHandler::getScaledPTO(bool includeMaxAckDelay) const {
  const nanoseconds pto = rttStats.PTO(includeMaxAckDelay);
  // pto << ptoCount, capped at maxPTODuration; tested before shifting, so no bit is shifted
  // out and no shift is 64 or wider.
  if (pto <= 0ns || ptoCount >= 63 || pto.count() > (maxPTODuration.count() >> ptoCount)) {
    return maxPTODuration;
  }
  return nanoseconds(pto.count() << ptoCount);
}

std::pair<monotime, EncryptionLevel> sentPacketHandler::getLossTimeAndSpace() const {
  monotime lossTime;
  EncryptionLevel level{};
  auto consider = [&](const packetNumberSpace& s, EncryptionLevel l) {
    if (IsZero(lossTime) || (!IsZero(s.lossTime) && s.lossTime < lossTime)) {
      lossTime = s.lossTime;
      level = l;
    }
  };
  if (initialPackets) {
    lossTime = initialPackets->lossTime;
    level = EncryptionInitial;
  }
  if (handshakePackets) consider(*handshakePackets, EncryptionHandshake);
  consider(appDataPackets, Encryption1RTT);
  return {lossTime, level};
}

sentPacketHandler::ptoDeadline sentPacketHandler::getPTOTimeAndSpace() const {
  // Application data gets no probe before the handshake is confirmed: the keys to read the
  // peer's 1-RTT ACKs may be missing.
  if (!handshakeConfirmed && !hasOutstandingCryptoPackets()) {
    if (peerCompletedAddressValidation) return {};
    // A client keeps the server's anti-amplification budget open (RFC 9002 section 6.2.2.1).
    monotime t = addSaturating(clock(), getScaledPTO(false));
    return {t, initialPackets ? EncryptionInitial : EncryptionHandshake, true};
  }
  ptoDeadline d{.ok = true};
  if (initialPackets) {
    d.level = EncryptionInitial;
    if (!IsZero(initialPackets->lastAckElicitingPacketTime)) {
      d.time = addSaturating(initialPackets->lastAckElicitingPacketTime, getScaledPTO(false));
    }
  }
  auto consider = [&](monotime t, EncryptionLevel l) {
    if (IsZero(d.time) || t < d.time) {
      d.time = t;
      d.level = l;
    }
  };
  if (handshakePackets && !IsZero(handshakePackets->lastAckElicitingPacketTime)) {
    consider(addSaturating(handshakePackets->lastAckElicitingPacketTime, getScaledPTO(false)),
             EncryptionHandshake);
  }
  if (handshakeConfirmed && !IsZero(appDataPackets.lastAckElicitingPacketTime)) {
    consider(addSaturating(appDataPackets.lastAckElicitingPacketTime, getScaledPTO(true)),
             Encryption1RTT);
  }
  return d;
}

void sentPacketHandler::setLossDetectionTimer() {
  const monotime oldAlarm = alarm;
  auto cancel = [&](const char* why) {
    alarm = monotime{};
    if (IsZero(oldAlarm)) return;
    logger.Debugf("Canceling loss detection timer. {}", why);
    if (tracer) tracer->LossTimerCanceled();
  };

  if (auto [lossTime, level] = getLossTimeAndSpace(); !IsZero(lossTime)) {
    alarm = lossTime;
    if (tracer && alarm != oldAlarm) tracer->SetLossTimer(logging::TimerTypeACK, level, alarm);
    return;
  }
  if (isAmplificationLimited()) return cancel("Amplification limited.");
  if (!hasOutstandingPackets() && peerCompletedAddressValidation) {
    return cancel("No packets in flight.");
  }
  ptoDeadline d = getPTOTimeAndSpace();
  // A deadline without a time (no ack-eliciting packet to base it on) arms nothing either.
  if (!d.ok || IsZero(d.time)) return cancel("No PTO needed..");
  alarm = d.time;
  if (tracer && alarm != oldAlarm) tracer->SetLossTimer(logging::TimerTypePTO, d.level, alarm);
}

Error sentPacketHandler::OnLossDetectionTimeout() {
  Error err = handleLossDetectionTimeout();
  setLossDetectionTimer();
  return err;
}

Error sentPacketHandler::handleLossDetectionTimeout() {
  if (auto [lossTime, level] = getLossTimeAndSpace(); !IsZero(lossTime)) {
    if (logger.Debug()) {
      logger.Debugf("Loss detection alarm fired in loss timer mode. Loss time: {}",
                    formatTime(lossTime));
    }
    if (tracer) tracer->LossTimerExpired(logging::TimerTypeACK, level);
    detectLostPackets(clock(), level);
    return nullptr;
  }

  // The client's anti-deadlock probe (RFC 9002 section 6.2.2.1): until the server has
  // completed address validation, a client with no Initial or Handshake packet to probe must
  // still send one, or a lost server flight leaves both sides waiting. This holds also while
  // 0-RTT packets are in flight: they cannot be probed before the handshake is confirmed.
  if (!peerCompletedAddressValidation && !hasOutstandingCryptoPackets()) {
    ptoCount++;
    numProbesToSend++;
    if (initialPackets) {
      ptoMode = SendPTOInitial;
    } else if (handshakePackets) {
      ptoMode = SendPTOHandshake;
    } else {
      return NewError(
          "sentPacketHandler BUG: PTO fired, but bytes_in_flight is 0 and Initial and Handshake "
          "already dropped");
    }
    return nullptr;
  }

  ptoDeadline d = getPTOTimeAndSpace();
  if (!d.ok || d.level == EncryptionLevel{}) return nullptr;
  if (!existingSpace(d.level).history.HasOutstandingPackets() && !peerCompletedAddressValidation) {
    return nullptr;
  }
  ptoCount++;
  logger.Debugf("Loss detection alarm for {} fired in PTO mode. PTO count: {}", d.level, ptoCount);
  if (tracer) {
    tracer->LossTimerExpired(logging::TimerTypePTO, d.level);
    tracer->UpdatedPTOCount(ptoCount);
  }
  numProbesToSend += 2;
  if (d.level == EncryptionInitial) {
    ptoMode = SendPTOInitial;
  } else if (d.level == EncryptionHandshake) {
    ptoMode = SendPTOHandshake;
  } else {
    // The probe follows a gap in the packet numbers, which the peer acknowledges at once.
    PacketNumber pn = PopPacketNumber(Encryption1RTT);
    appDataPackets.history.SkippedPacket(pn);
    ptoMode = SendPTOAppData;
  }
  return nullptr;
}

// ---- Received data, dropped spaces, Retry, confirmation ----

void sentPacketHandler::ReceivedBytes(ByteCount n) {
  const bool wasAmplificationLimited = isAmplificationLimited();
  bytesReceived = addSaturating(bytesReceived, n);
  if (wasAmplificationLimited && !isAmplificationLimited()) setLossDetectionTimer();
}

void sentPacketHandler::ReceivedPacket(EncryptionLevel level) {
  if (perspective == protocol::PerspectiveServer && level == EncryptionHandshake &&
      !peerAddressValidated) {
    peerAddressValidated = true;
    setLossDetectionTimer();
  }
}

void sentPacketHandler::DropPackets(EncryptionLevel level) {
  // The server no longer awaits address validation once the handshake is confirmed, even
  // without an ACK for a Handshake packet.
  if (perspective == protocol::PerspectiveClient && level == EncryptionHandshake) {
    peerCompletedAddressValidation = true;
  }
  switch (level) {
    case EncryptionInitial:
    case EncryptionHandshake: {
      std::optional<packetNumberSpace>& s =
          level == EncryptionInitial ? initialPackets : handshakePackets;
      if (!s) return;
      (void)s->history.Iterate([&](packet* p) -> std::pair<bool, Error> {
        removeFromBytesInFlight(p);
        return {true, nullptr};
      });
      s.reset();
      break;
    }
    case Encryption0RTT:
      // 0-RTT was rejected: everything sent as 0-RTT is void. 0-RTT packets precede all 1-RTT
      // packets in the shared history.
      (void)appDataPackets.history.Iterate([&](packet* p) -> std::pair<bool, Error> {
        if (p->EncryptionLevel != Encryption0RTT && !p->skippedPacket) return {false, nullptr};
        removeFromBytesInFlight(p);
        if (Error err = appDataPackets.history.Remove(p->PacketNumber)) return {false, err};
        putPacket(p);
        return {true, nullptr};
      });
      break;
    default:
      fatal("Cannot drop keys for encryption level {}", level);
  }
  resetPTOCount();
  numProbesToSend = 0;
  ptoMode = SendNone;
  setLossDetectionTimer();
}

Error sentPacketHandler::ResetForRetry() {
  const monotime now = clock();
  bytesInFlight = 0;
  monotime firstPacketSendTime;
  bool haveFirstPacket = false;
  if (initialPackets) {
    (void)initialPackets->history.Iterate([&](packet* p) -> std::pair<bool, Error> {
      if (!haveFirstPacket) {
        firstPacketSendTime = p->SendTime;
        haveFirstPacket = true;
      }
      if (!p->skippedPacket) queueFramesForRetransmission(p);
      return {true, nullptr};
    });
  }
  // Every application-data packet sent so far is a 0-RTT packet, which the server dropped.
  (void)appDataPackets.history.Iterate([&](packet* p) -> std::pair<bool, Error> {
    if (!p->skippedPacket) queueFramesForRetransmission(p);
    return {true, nullptr};
  });

  // The Retry answers the first Initial only if no Initial was retransmitted; otherwise it is
  // unknown which Initial it answers. Without any Initial there is nothing to measure.
  if (ptoCount == 0 && haveFirstPacket) {
    rttStats.UpdateRTT(std::max(minRTTAfterRetry, now - firstPacketSendTime), 0ns, now);
    if (logger.Debug()) {
      logger.Debugf("\tupdated RTT: {} (σ: {})", FormatDuration(rttStats.SmoothedRTT()),
                    FormatDuration(rttStats.MeanDeviation()));
    }
    if (tracer) traceMetrics();
  }
  // Fresh spaces continue the packet numbers; the old records go back to the pool.
  if (initialPackets) initialPackets = newPacketNumberSpace(initialPackets->pns->Peek(), false);
  appDataPackets = newPacketNumberSpace(appDataPackets.pns->Peek(), true);
  const monotime oldAlarm = alarm;
  alarm = monotime{};
  if (tracer) {
    tracer->UpdatedPTOCount(0);
    if (!IsZero(oldAlarm)) tracer->LossTimerCanceled();
  }
  ptoCount = 0;
  return nullptr;
}

void sentPacketHandler::SetHandshakeConfirmed() {
  if (initialPackets) fatal("didn't drop initial correctly");
  if (handshakePackets) fatal("didn't drop handshake correctly");
  handshakeConfirmed = true;
  // Application data may now take a probe time-out.
  setLossDetectionTimer();
}

}  // namespace quic::ackhandler
