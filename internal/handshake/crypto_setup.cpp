/*
 * Drives the TLS engine and holds the packet protection keys of each encryption level.
 * StartHandshake and HandleMessage feed the engine and then drain its events: secrets become
 * sealers and openers, while handshake bytes, transport parameters and state changes are queued
 * for the connection, which collects them with NextEvent. The getters hand out the keys, or an
 * error that tells keys still to come from keys already gone. The mutex guards the key pointers
 * and flags, and logging, tracing and queueing happen after it is released.
 */
#include <string>

#include "internal/handshake/crypto_setup_impl.h"
#include "internal/handshake/initial_aead.h"
#include "internal/qerr/errors.h"
#include "platform/tls/alert.h"
#include "platform/tls/cipher_suite.h"

namespace quic::handshake {

namespace {

using pellix::QUICEncryptionLevel;
using platform::tls::CipherSuiteName;

// The keys of one long-header level from a traffic secret.
std::unique_ptr<LongHeaderOpener> longHeaderOpenerFor(const cipherSuite& suite,
                                                      std::span<const uint8_t> secret,
                                                      protocol::VersionNumber v) {
  return newLongHeaderOpener(createAEAD(suite, secret, v),
                             newHeaderProtector(suite, secret, true, v));
}
std::unique_ptr<LongHeaderSealer> longHeaderSealerFor(const cipherSuite& suite,
                                                      std::span<const uint8_t> secret,
                                                      protocol::VersionNumber v) {
  return newLongHeaderSealer(createAEAD(suite, secret, v),
                             newHeaderProtector(suite, secret, true, v));
}

}  // namespace

// The parameters tracer and logger have been moved from by the time aead is built, so it takes the
// members through this. That relies on both being declared before aead, as members are initialised
// in declaration order.
cryptoSetup::cryptoSetup(const protocol::ConnectionID& connID, const wire::TransportParameters& tp,
                         utils::RTTStats& rttStats,
                         std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
                         protocol::Perspective perspective, protocol::VersionNumber version)
    : version(version),
      ourParams(tp),
      rttStats(rttStats),
      tracer(std::move(tracer)),
      logger(std::move(logger)),
      perspective(perspective),
      aead(rttStats, this->tracer, this->logger, version) {
  // Initial keys depend on just the connection ID, the perspective and the version, so they exist
  // before the TLS engine has run.
  auto initial = NewInitialAEAD(connID, perspective, version);
  initialSealer = std::move(initial.sealer);
  initialOpener = std::move(initial.opener);
  traceInitialKeys();
}

cryptoSetup::~cryptoSetup() = default;

std::unique_ptr<cryptoSetup> newCryptoSetup(const protocol::ConnectionID& connID,
                                            const wire::TransportParameters& tp,
                                            utils::RTTStats& rttStats,
                                            std::shared_ptr<logging::ConnectionTracer> tracer,
                                            utils::Logger logger, protocol::Perspective perspective,
                                            protocol::VersionNumber version) {
  return std::make_unique<cryptoSetup>(connID, tp, rttStats, std::move(tracer), std::move(logger),
                                       perspective, version);
}

// Starts the engine and handles what it produces at once. On a client the early write key, if
// there is one, has been installed by the time the events are drained, so the choice about 0-RTT
// can be made right after.
Error cryptoSetup::StartHandshake() {
  platform::tls::HandshakeContext ctx;
  // Has to be in the context before Start receives it.
  QUICVersionContextKey.Set(ctx, version);
  if (Error err = conn->Start(ctx)) return wrapError(err);
  if (Error err = drainEvents()) return wrapError(err);
  if (perspective == protocol::PerspectiveClient) {
    bool hasSealer;
    {
      std::lock_guard lock(mutex);
      hasSealer = zeroRTTSealer != nullptr;
    }
    // 0-RTT needs both the sealer and the remembered transport parameters, as the connection takes
    // its sending limits from the latter.
    if (hasSealer && zeroRTTParameters) {
      logger.Debugf("Doing 0-RTT.");
      queue(Event{.Kind = EventRestoredTransportParameters,
                  .TransportParameters = zeroRTTParameters});
    } else {
      logger.Debugf("Not doing 0-RTT. Has sealer: {}, has params: {}", hasSealer,
                    zeroRTTParameters != nullptr);
      // The engine offered early data, but without the remembered limits the connection sends
      // none: a sealer kept now would survive to the 1-RTT write key and make ConnectionState
      // report 0-RTT as used.
      if (hasSealer) {
        std::lock_guard lock(mutex);
        zeroRTTSealer.reset();
      }
    }
  }
  return nullptr;
}

// Gives the engine the handshake bytes of one level and handles the resulting events before
// returning, so keys installed by this message are available to the caller's next getter call.
Error cryptoSetup::HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel level) {
  if (Error err = conn->HandleData(pellix::ToTLSEncryptionLevel(level), data)) {
    return wrapError(err);
  }
  return wrapError(drainEvents());
}

// Stops at the first error and leaves the engine's later events unread.
Error cryptoSetup::drainEvents() {
  for (bool done = false; !done;) {
    if (Error err = handleEvent(conn->NextEvent(), done)) return err;
  }
  return nullptr;
}

// Handles one engine event. It sets done just for QUICNoEvent, which is how drainEvents knows that
// the engine has nothing more for now.
Error cryptoSetup::handleEvent(const pellix::QUICEvent& ev, bool& done) {
  done = false;
  switch (ev.kind) {
    case pellix::QUICNoEvent:
      done = true;
      return nullptr;
    case pellix::QUICSetReadSecret:
      SetReadKey(ev.level, ev.suite, ev.data);
      return nullptr;
    case pellix::QUICSetWriteSecret:
      SetWriteKey(ev.level, ev.suite, ev.data);
      return nullptr;
    case pellix::QUICWriteData:
      WriteRecord(ev.level, ev.data);
      return nullptr;
    case pellix::QUICTransportParameters:
      return handleTransportParameters(ev.data);
    case pellix::QUICTransportParametersRequired:
      // The engine asks for our parameters when it needs them. They are encoded for our own
      // perspective, while the peer's are decoded for the opposite one.
      return conn->SetTransportParameters(ourParams.Marshal(perspective));
    case pellix::QUICRejectedEarlyData:
      rejected0RTT();
      return nullptr;
    case pellix::QUICHandshakeDone:
      handshakeComplete();
      return nullptr;
  }
  return Errorf("unexpected event: {}", int(ev.kind));
}

void cryptoSetup::queue(Event ev) {
  // A handshake message causes a handful of events; the queue is freed when drained.
  if (events.capacity() == 0) events.reserve(8);
  events.push_back(std::move(ev));
}

// Returns queued events in order, then an empty Event once none are left. With three events
// queued, the fourth call returns the empty one, frees the queue and lets the engine release its
// bytes. An event's Data must therefore not be used after that call.
Event cryptoSetup::NextEvent() {
  if (eventsHead == events.size()) {
    // Swapping with a temporary gives the storage back, which clear() would not do.
    std::vector<Event>().swap(events);
    eventsHead = 0;
    releaseEngineData();
    return Event{};
  }
  return std::move(events[eventsHead++]);
}

void cryptoSetup::releaseEngineData() {
  // Queued events view the engine's WriteData bytes: only a drained queue lets them go.
  if (conn && eventsHead == events.size()) conn->ReleaseEventData();
}

void cryptoSetup::traceUpdatedKeyFromTLS(protocol::EncryptionLevel level,
                                         protocol::Perspective pers) {
  if (tracer) tracer->UpdatedKeyFromTLS(level, pers);
}

void cryptoSetup::traceInitialKeys() {
  traceUpdatedKeyFromTLS(protocol::EncryptionInitial, protocol::PerspectiveClient);
  traceUpdatedKeyFromTLS(protocol::EncryptionInitial, protocol::PerspectiveServer);
}

// Installs the read key of one level. Long-header openers are built before the lock is taken, so
// the lock covers just the pointer swap.
void cryptoSetup::SetReadKey(QUICEncryptionLevel level, uint16_t suiteID,
                             std::span<const uint8_t> secret) {
  const cipherSuite& suite = getCipherSuite(suiteID);
  switch (level) {
    case pellix::QUICEncryptionLevelEarly: {
      if (perspective == protocol::PerspectiveClient) {
        // A client does not receive 0-RTT packets, so such a key means an internal error.
        fatal("Received 0-RTT read key for the client");
      }
      auto opener = longHeaderOpenerFor(suite, secret, version);
      std::lock_guard lock(mutex);
      zeroRTTOpener = std::move(opener);
      // A server counts 0-RTT as used once the key exists, whether or not a 0-RTT packet arrives.
      used0RTT = true;
      break;
    }
    case pellix::QUICEncryptionLevelHandshake: {
      // Made with the first Handshake packet: a server's pending handshake may never see one.
      auto opener = std::make_unique<deferredLongHeaderOpener>(suite, secret, version);
      std::lock_guard lock(mutex);
      handshakeOpener = std::move(opener);
      break;
    }
    case pellix::QUICEncryptionLevelApplication: {
      // The key goes into aead before the flag is set, because Get1RTTOpener hands out aead as
      // soon as it sees the flag.
      aead.SetReadKey(suite, secret);
      std::lock_guard lock(mutex);
      has1RTTOpener = true;
      break;
    }
    default:
      fatal("unexpected read encryption level");
  }
  protocol::EncryptionLevel encLevel = pellix::FromTLSEncryptionLevel(level);
  if (logger.Debug()) {
    logger.Debugf("Installed {} Read keys (using {})", protocol::String(encLevel),
                  CipherSuiteName(suiteID));
  }
  // Queued after the opener is in place, so that a connection which retries its undecryptable
  // packets on this event finds the key.
  queue(Event{.Kind = EventReceivedReadKeys});
  traceUpdatedKeyFromTLS(encLevel, protocol::Opposite(perspective));
}

// Installs the write key of one level. Unlike SetReadKey it queues no event, since no received
// packets are waiting for a write key.
void cryptoSetup::SetWriteKey(QUICEncryptionLevel level, uint16_t suiteID,
                              std::span<const uint8_t> secret) {
  const cipherSuite& suite = getCipherSuite(suiteID);
  // Carries the outcome out of the locked block, so that the drop is logged and traced without the
  // mutex.
  bool dropped0RTT = false;
  switch (level) {
    case pellix::QUICEncryptionLevelEarly: {
      if (perspective == protocol::PerspectiveServer) {
        fatal("Received 0-RTT write key for the server");
      }
      auto sealer = longHeaderSealerFor(suite, secret, version);
      std::lock_guard lock(mutex);
      zeroRTTSealer = std::move(sealer);
      break;
    }
    case pellix::QUICEncryptionLevelHandshake: {
      auto sealer = longHeaderSealerFor(suite, secret, version);
      std::lock_guard lock(mutex);
      handshakeSealer = std::move(sealer);
      break;
    }
    case pellix::QUICEncryptionLevelApplication: {
      // As on the read side, the key is set before the flag that lets Get1RTTSealer return aead.
      aead.SetWriteKey(suite, secret);
      std::lock_guard lock(mutex);
      has1RTTSealer = true;
      // The engine reports a rejection before this secret: a 0-RTT sealer still held now means
      // the server accepted 0-RTT. 1-RTT takes over from here.
      if (zeroRTTSealer) {
        zeroRTTSealer.reset();
        used0RTT = true;
        dropped0RTT = true;
      }
      break;
    }
    default:
      fatal("unexpected write encryption level");
  }
  protocol::EncryptionLevel encLevel = pellix::FromTLSEncryptionLevel(level);
  if (logger.Debug()) {
    logger.Debugf("Installed {} Write keys (using {})", protocol::String(encLevel),
                  CipherSuiteName(suiteID));
  }
  if (dropped0RTT) {
    logger.Debugf("Dropping 0-RTT keys.");
    if (tracer) tracer->DroppedEncryptionLevel(protocol::Encryption0RTT);
  }
  traceUpdatedKeyFromTLS(encLevel, perspective);
}

// Queues outgoing handshake bytes by level. The event holds a view of the engine's bytes, which
// stay valid until the queue is drained. Early data is not written through here, so that level
// ends the process like an unknown one.
void cryptoSetup::WriteRecord(QUICEncryptionLevel level, std::span<const uint8_t> data) {
  switch (level) {
    case pellix::QUICEncryptionLevelInitial:
      queue(Event{.Kind = EventWriteInitialData, .Data = data});
      return;
    case pellix::QUICEncryptionLevelHandshake:
      queue(Event{.Kind = EventWriteHandshakeData, .Data = data});
      return;
    case pellix::QUICEncryptionLevelApplication:
      // Only session tickets are written at this level, and GetSessionTicket takes those.
      fatal("unexpected write");
    default:
      fatal("unexpected write encryption level: {}", platform::tls::String(level));
  }
}

Error cryptoSetup::handleTransportParameters(std::span<const uint8_t> data) {
  auto tp = std::make_shared<wire::TransportParameters>();
  // Parses into a new object, so a failure leaves peerParams as it was and queues nothing. On
  // success peerParams and the event share the object.
  if (Error err = tp->Unmarshal(data, protocol::Opposite(perspective))) return err;
  peerParams = tp;
  queue(Event{.Kind = EventReceivedTransportParameters, .TransportParameters = peerParams});
  return nullptr;
}

void cryptoSetup::rejected0RTT() {
  logger.Debugf("0-RTT was rejected. Dropping 0-RTT keys.");
  bool had;
  {
    std::lock_guard lock(mutex);
    // The sealer may be gone already, because StartHandshake drops it when no remembered
    // parameters exist. The connection then sent no 0-RTT data and needs no discard event.
    had = zeroRTTSealer != nullptr;
    zeroRTTSealer.reset();
  }
  if (had) queue(Event{.Kind = EventDiscard0RTTKeys});
}

void cryptoSetup::handshakeComplete() {
  {
    std::lock_guard lock(mutex);
    // Starts the period after which Get1RTTOpener drops the 0-RTT opener. Until this is set, the
    // time reads as zero there.
    handshakeCompleteTime = platform::base::Now();
  }
  queue(Event{.Kind = EventHandshakeComplete});
}

// Asks the engine for a ticket and takes the answer directly, past handleEvent, because
// WriteRecord treats data at the application level as fatal. The engine's earlier events must have
// been drained: one still pending would be read in place of the ticket and end the process.
Result<std::vector<uint8_t>> cryptoSetup::GetSessionTicket() {
  if (Error err = pellix::SendSessionTicket(*conn, allow0RTT)) {
    // A configuration without ticket keys is not a failure: there is just no ticket.
    if (Is(err, platform::tls::ErrSessionTicketKeysUnavailable) ||
        err.message().find("session ticket keys unavailable") != std::string::npos) {
      return std::vector<uint8_t>{};
    }
    return err;
  }
  pellix::QUICEvent ev = conn->NextEvent();
  if (ev.kind != pellix::QUICWriteData || ev.level != pellix::QUICEncryptionLevelApplication) {
    fatal("TLS engine answered a session ticket request with event {} at level {}",
          platform::tls::String(ev.kind), platform::tls::String(ev.level));
  }
  // The ticket must be the single event. An additional one would be lost here, so it ends the
  // process instead.
  if (pellix::QUICEvent next = conn->NextEvent(); next.kind != pellix::QUICNoEvent) {
    fatal("TLS engine produced event {} after the session ticket",
          platform::tls::String(next.kind));
  }
  // Copied before releaseEngineData, after which the view in ev may no longer be valid.
  std::vector<uint8_t> ticket(ev.data.begin(), ev.data.end());
  releaseEngineData();
  return ticket;
}

// Initial keys exist from construction on, so a missing one can only have been dropped. The
// pointer stays owned by this object and is invalid once DiscardInitialKeys or ChangeConnectionID
// has run.
Result<LongHeaderSealer*> cryptoSetup::GetInitialSealer() {
  std::lock_guard lock(mutex);
  if (!initialSealer) return ErrKeysDropped;
  return initialSealer.get();
}

Result<LongHeaderOpener*> cryptoSetup::GetInitialOpener() {
  std::lock_guard lock(mutex);
  if (!initialOpener) return ErrKeysDropped;
  return initialOpener.get();
}

Result<LongHeaderSealer*> cryptoSetup::Get0RTTSealer() {
  std::lock_guard lock(mutex);
  // The same error covers a sealer that was dropped and one that was never made, so a caller
  // cannot tell the two apart.
  if (!zeroRTTSealer) return ErrKeysDropped;
  return zeroRTTSealer.get();
}

Result<LongHeaderSealer*> cryptoSetup::GetHandshakeSealer() {
  std::lock_guard lock(mutex);
  if (handshakeSealer) return handshakeSealer.get();
  // The Initial keys serve as the clock: while they are held, the Handshake keys are still to
  // come, and once they are discarded, a missing Handshake key counts as over.
  return initialSealer ? ErrKeysNotYetAvailable : ErrKeysDropped;
}

Result<LongHeaderOpener*> cryptoSetup::GetHandshakeOpener() {
  std::lock_guard lock(mutex);
  if (handshakeOpener) return handshakeOpener.get();
  return initialOpener ? ErrKeysNotYetAvailable : ErrKeysDropped;
}

Result<LongHeaderOpener*> cryptoSetup::Get0RTTOpener() {
  std::lock_guard lock(mutex);
  if (zeroRTTOpener) return zeroRTTOpener.get();
  // Decided by the Initial opener as for Handshake: an early 0-RTT packet can be kept for later,
  // while one that arrives after the Initial keys are gone is dropped.
  return initialOpener ? ErrKeysNotYetAvailable : ErrKeysDropped;
}

// There is no dropped case at this level. Sealer and opener are the same aead object, seen through
// two interfaces.
Result<ShortHeaderSealer*> cryptoSetup::Get1RTTSealer() {
  std::lock_guard lock(mutex);
  if (!has1RTTSealer) return ErrKeysNotYetAvailable;
  return static_cast<ShortHeaderSealer*>(&aead);
}

// Besides returning the opener, this is where a server lets go of its 0-RTT opener. If three PTOs
// come to 600 ms, a call 500 ms after completion keeps it and one at 601 ms drops it. Until such a
// call comes, the opener stays.
Result<ShortHeaderOpener*> cryptoSetup::Get1RTTOpener(monotime now) {
  bool dropped0RTT = false;
  bool hasOpener;
  {
    std::lock_guard lock(mutex);
    // Before completion the completion time is zero and long past: a 1-RTT packet has arrived,
    // and the server may discard the 0-RTT keys (RFC 9001 section 4.9.3).
    if (zeroRTTOpener &&
        (IsZero(handshakeCompleteTime) || now > threePTOsAfter(handshakeCompleteTime, rttStats))) {
      zeroRTTOpener.reset();
      dropped0RTT = true;
    }
    hasOpener = has1RTTOpener;
  }
  if (dropped0RTT) {
    logger.Debugf("Dropping 0-RTT keys.");
    if (tracer) tracer->DroppedEncryptionLevel(protocol::Encryption0RTT);
  }
  if (!hasOpener) return ErrKeysNotYetAvailable;
  return static_cast<ShortHeaderOpener*>(&aead);
}

// Drops both Initial keys. From then on the getters report missing Handshake keys and a missing
// 0-RTT opener as dropped rather than not yet available. A second call changes nothing and logs
// nothing.
void cryptoSetup::DiscardInitialKeys() {
  bool dropped;
  {
    std::lock_guard lock(mutex);
    dropped = initialOpener != nullptr;
    initialOpener.reset();
    initialSealer.reset();
  }
  if (dropped) logger.Debugf("Dropping Initial keys.");
}

// Tells the 1-RTT keys that the handshake is confirmed and drops the Handshake keys. The Initial
// keys should be gone by then: while they are held, the getters would report the dropped Handshake
// keys as not yet available.
void cryptoSetup::SetHandshakeConfirmed() {
  aead.SetHandshakeConfirmed();
  bool dropped = false;
  {
    std::lock_guard lock(mutex);
    if (handshakeOpener) {
      handshakeOpener.reset();
      handshakeSealer.reset();
      dropped = true;
    }
  }
  if (dropped) logger.Debugf("Dropping Handshake keys.");
}

// Replaces both Initial keys with ones derived from the new ID, and pointers from the earlier
// getters become invalid. The new opener again expands packet numbers against 0. The keys are
// installed whatever was there before, so this belongs before DiscardInitialKeys.
void cryptoSetup::ChangeConnectionID(const protocol::ConnectionID& id) {
  auto initial = NewInitialAEAD(id, perspective, version);
  {
    std::lock_guard lock(mutex);
    initialSealer = std::move(initial.sealer);
    initialOpener = std::move(initial.opener);
  }
  traceInitialKeys();
}

Error cryptoSetup::SetLargest1RTTAcked(protocol::PacketNumber pn) {
  return aead.SetLargestAcked(pn);
}

handshake::ConnectionState cryptoSetup::ConnectionState() const {
  handshake::ConnectionState s;
  // Assigns just the TLS base part of the result. The 0-RTT flag is kept here, not in the engine's
  // state, and is added after it.
  static_cast<platform::tls::ConnectionState&>(s) = conn->State();
  s.Used0RTT = used0RTT.load();
  return s;
}

Error cryptoSetup::Close() { return conn->Close(); }

// Turns an engine or parsing error into one that can close the connection. Null and existing
// transport errors pass through unchanged, so wrapping twice does no harm. A TLS alert becomes a
// crypto error with that alert, except the internal-error alert, which like any other error
// becomes InternalError and keeps just the message text.
Error wrapError(const Error& err) {
  if (!err) return nullptr;
  if (As<qerr::TransportError>(err)) return err;
  if (const auto* alert = As<platform::tls::AlertError>(err);
      alert && alert->alert != platform::tls::AlertInternalError) {
    return qerr::NewLocalCryptoError(alert->alert, err);
  }
  return qerr::TransportError{.ErrorCode = qerr::InternalError, .ErrorMessage = err.message()};
}

}  // namespace quic::handshake
