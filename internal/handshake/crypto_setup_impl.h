#pragma once
// The CryptoSetup implementation, shared by server and client (crypto_setup.h has the
// contract). Exposed in a header for the package's tests, which drive single engine events
// and the session-data callbacks directly.
//
// Lock and threads: `mutex` guards the long-header sealers and openers, the 1-RTT flags and
// `handshakeCompleteTime`; it is a leaf lock, never held while calling out (engine, tracer,
// logger are called after it is released). `used0RTT` is atomic because ConnectionState reads
// it from any task; every other field belongs to the connection's event-loop task (the engine
// calls back only inside the call that caused the callback).

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/handshake/crypto_setup.h"
#include "internal/handshake/updatable_aead.h"
#include "internal/pellix/pellix.h"

namespace quic::handshake {

class cryptoSetup final : public CryptoSetup {
 public:
  cryptoSetup(const protocol::ConnectionID& connID, const wire::TransportParameters& tp,
              utils::RTTStats& rttStats, std::shared_ptr<logging::ConnectionTracer> tracer,
              utils::Logger logger, protocol::Perspective perspective,
              protocol::VersionNumber version);
  ~cryptoSetup() override;

  void ChangeConnectionID(const protocol::ConnectionID& id) override;
  Error Close() override;
  handshake::ConnectionState ConnectionState() const override;
  void DiscardInitialKeys() override;
  Result<LongHeaderOpener*> Get0RTTOpener() override;
  Result<LongHeaderSealer*> Get0RTTSealer() override;
  Result<ShortHeaderOpener*> Get1RTTOpener(monotime now) override;
  Result<ShortHeaderSealer*> Get1RTTSealer() override;
  Result<LongHeaderOpener*> GetHandshakeOpener() override;
  Result<LongHeaderSealer*> GetHandshakeSealer() override;
  Result<LongHeaderOpener*> GetInitialOpener() override;
  Result<LongHeaderSealer*> GetInitialSealer() override;
  Result<std::vector<uint8_t>> GetSessionTicket() override;
  Error HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel level) override;
  Event NextEvent() override;
  void SetHandshakeConfirmed() override;
  Error SetLargest1RTTAcked(protocol::PacketNumber pn) override;
  Error StartHandshake() override;

  // Dispatches one engine event; done is set at QUICNoEvent. Errors are not yet wrapped.
  [[nodiscard]] Error handleEvent(const pellix::QUICEvent& ev, bool& done);

  // Engine callbacks (session_ticket.cpp and crypto_setup_client.cpp).
  std::vector<uint8_t> getDataForSessionTicket();
  bool accept0RTT(std::span<const uint8_t> data);
  std::vector<uint8_t> marshalDataForSessionState();
  void handleDataFromSessionState(std::span<const uint8_t> data);
  [[nodiscard]] Result<wire::TransportParameters> handleDataFromSessionStateImpl(
      std::span<const uint8_t> data);

  // The constructors' engine set-up.
  std::shared_ptr<platform::tls::Config> tlsConf;
  std::unique_ptr<pellix::QUICConn> conn;
  bool allow0RTT = false;

 private:
  Error drainEvents();
  void queue(Event ev);
  void releaseEngineData();
  void SetReadKey(pellix::QUICEncryptionLevel level, uint16_t suiteID,
                  std::span<const uint8_t> secret);
  void SetWriteKey(pellix::QUICEncryptionLevel level, uint16_t suiteID,
                   std::span<const uint8_t> secret);
  void WriteRecord(pellix::QUICEncryptionLevel level, std::span<const uint8_t> data);
  Error handleTransportParameters(std::span<const uint8_t> data);
  void rejected0RTT();
  void handshakeComplete();
  void traceInitialKeys();
  void traceUpdatedKeyFromTLS(protocol::EncryptionLevel level, protocol::Perspective pers);

  std::vector<Event> events;
  size_t eventsHead = 0;

  protocol::VersionNumber version;
  wire::TransportParameters ourParams;
  std::shared_ptr<const wire::TransportParameters> peerParams;
  std::shared_ptr<const wire::TransportParameters> zeroRTTParameters;

  utils::RTTStats& rttStats;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  utils::Logger logger;
  protocol::Perspective perspective;

  mutable std::mutex mutex;
  monotime handshakeCompleteTime{};
  std::unique_ptr<LongHeaderOpener> zeroRTTOpener;
  std::unique_ptr<LongHeaderSealer> zeroRTTSealer;
  std::unique_ptr<LongHeaderOpener> initialOpener;
  std::unique_ptr<LongHeaderSealer> initialSealer;
  std::unique_ptr<LongHeaderOpener> handshakeOpener;
  std::unique_ptr<LongHeaderSealer> handshakeSealer;

  std::atomic<bool> used0RTT{false};

  updatableAEAD aead;
  bool has1RTTSealer = false;
  bool has1RTTOpener = false;
};

// The part of the constructors shared by server and client: Initial keys from connID, an
// updatableAEAD, an empty event queue. The engine connection is the caller's to add.
std::unique_ptr<cryptoSetup> newCryptoSetup(const protocol::ConnectionID& connID,
                                            const wire::TransportParameters& tp,
                                            utils::RTTStats& rttStats,
                                            std::shared_ptr<logging::ConnectionTracer> tracer,
                                            utils::Logger logger, protocol::Perspective perspective,
                                            protocol::VersionNumber version);

// Turns an engine or event-handling error into a transport error: a TransportError stays as it
// is; a TLS alert other than internal_error (80) becomes CRYPTO_ERROR 0x100 + alert wrapping
// the engine's error; anything else INTERNAL_ERROR with the error's text.
[[nodiscard]] Error wrapError(const Error& err);

// Wraps the per-client configuration callback of c (if any) so that the callback it wraps finds
// a `conn` with the two addresses in ClientHelloInfo::conn; a configuration it returns gets the
// same treatment.
void addConnToClientHelloInfo(platform::tls::Config& c, const platform::net::Addr& localAddr,
                              const platform::net::Addr& remoteAddr);

}  // namespace quic::handshake
