#pragma once
// The connection's handshake driver and key store (RFC 9001 section 4).
//
// A `CryptoSetup` owns the connection's TLS 1.3 engine connection (platform/tls, through the
// adapter internal/pellix). It hands the engine the handshake bytes received in CRYPTO frames,
// turns what the engine produces into `Event`s for the connection (bytes to send per level,
// keys installed, transport parameters, 0-RTT rejected, handshake complete), builds the
// sealers and openers of every level from the engine's secrets, drops keys when the connection
// says so, issues session tickets, and turns engine failures into QUIC transport errors
// (CRYPTO_ERROR 0x100 + alert, or INTERNAL_ERROR).
//
// Made once per connection: NewCryptoSetupServer on the server, NewCryptoSetupClient on the
// client.
//
// Memory: what a pending handshake holds is kept small, since a server holds one per Initial
// until its handshake time-out. The engine's flights live only until the connection drained
// the event queue; secrets are wiped as soon as keys are made from them; the Handshake opener
// and the 1-RTT write keys are made from their secrets on first use; the server's GnuTLS
// session is released by GetSessionTicket.
//
// Threads: every method runs on the connection's event-loop task, except ConnectionState,
// which any task may call at any time. The engine is synchronous: its callbacks into the
// crypto setup (session-ticket data, the 0-RTT decision, session-state data) run inside the
// call that caused them, on the event-loop task. The getters and key installation take the
// crypto setup's mutex.
//
// Ownership: sealers and openers stay owned by the crypto setup. A pointer a getter returns is
// valid until its level is dropped (DiscardInitialKeys, SetHandshakeConfirmed,
// ChangeConnectionID, 0-RTT rejection or the 0-RTT drop in Get1RTTOpener) or the crypto setup
// is destroyed; the 1-RTT sealer and opener live as long as the crypto setup. Callers fetch
// them per packet and keep them no longer.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/handshake/aead.h"
#include "internal/handshake/short_header_aead.h"
#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/utils/log.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/transport_parameters.h"
#include "logging/tracer.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/net/addr.h"
#include "platform/tls/config.h"
#include "platform/tls/quic.h"

namespace quic::handshake {

enum EventKind : uint8_t {
  EventNoEvent = 1,                      // the queue is empty
  EventWriteInitialData = 2,             // Data: handshake bytes to send at the Initial level
  EventWriteHandshakeData = 3,           // Data: the same at the Handshake level
  EventReceivedReadKeys = 4,             // a read key was installed: retry queued packets
  EventDiscard0RTTKeys = 5,              // client: 0-RTT was rejected; discard the 0-RTT level
  EventReceivedTransportParameters = 6,  // TransportParameters: the peer's
  EventRestoredTransportParameters = 7,  // client doing 0-RTT: the server's remembered ones
  EventHandshakeComplete = 8,            // the TLS handshake is complete
};

struct Event {
  EventKind Kind = EventNoEvent;
  // The engine's bytes (not copied), valid until the queue has been drained: the NextEvent call
  // that returns EventNoEvent wipes and frees them (so does the crypto setup's destruction).
  // The connection writes them into its crypto streams while it drains.
  std::span<const uint8_t> Data;
  std::shared_ptr<const wire::TransportParameters> TransportParameters;
};

// The engine's TLS state (version, suite, ALPN, peer certificates, ...) and whether 0-RTT was
// used: on the server, 0-RTT keys were installed; on the client, 0-RTT was attempted (the
// remembered server parameters were restored) and not rejected.
struct ConnectionState : platform::tls::ConnectionState {
  bool Used0RTT = false;
};

class CryptoSetup {
 public:
  virtual ~CryptoSetup() = default;

  // Client, after a valid Retry: Initial keys for the new destination connection ID.
  virtual void ChangeConnectionID(const protocol::ConnectionID& id) = 0;
  // Ends the engine connection; returns the handshake's error, if it failed.
  virtual Error Close() = 0;
  // Any thread.
  virtual handshake::ConnectionState ConnectionState() const = 0;
  // Drops the Initial keys.
  virtual void DiscardInitialKeys() = 0;

  // The sealer or opener of a level. ErrKeysNotYetAvailable: not installed yet but may come
  // (keep the packet); ErrKeysDropped: gone or never coming (drop the packet).
  [[nodiscard]] virtual Result<LongHeaderOpener*> Get0RTTOpener() = 0;
  [[nodiscard]] virtual Result<LongHeaderSealer*> Get0RTTSealer() = 0;
  // now: the receive time of the packet to open. Drops the 0-RTT keys once three PTOs passed
  // since the handshake completed (at once before completion: a 1-RTT packet arrived).
  [[nodiscard]] virtual Result<ShortHeaderOpener*> Get1RTTOpener(monotime now) = 0;
  [[nodiscard]] virtual Result<ShortHeaderSealer*> Get1RTTSealer() = 0;
  [[nodiscard]] virtual Result<LongHeaderOpener*> GetHandshakeOpener() = 0;
  [[nodiscard]] virtual Result<LongHeaderSealer*> GetHandshakeSealer() = 0;
  [[nodiscard]] virtual Result<LongHeaderOpener*> GetInitialOpener() = 0;
  [[nodiscard]] virtual Result<LongHeaderSealer*> GetInitialSealer() = 0;

  // Server, once the handshake completed: one NewSessionTicket message to send in CRYPTO
  // frames at 1-RTT. Empty (and no error) when the configuration issues no tickets.
  [[nodiscard]] virtual Result<std::vector<uint8_t>> GetSessionTicket() = 0;
  // Hands over in-order handshake bytes of one CRYPTO stream; the events they cause are queued.
  // Errors are transport errors (CRYPTO_ERROR, TRANSPORT_PARAMETER_ERROR, INTERNAL_ERROR).
  [[nodiscard]] virtual Error HandleMessage(std::span<const uint8_t> data,
                                            protocol::EncryptionLevel level) = 0;
  // The oldest queued event, or one of kind EventNoEvent.
  virtual Event NextEvent() = 0;
  // The handshake is confirmed: the Handshake keys are dropped and key updates may start.
  virtual void SetHandshakeConfirmed() = 0;
  // The largest acknowledged packet number of an ACK frame that newly acknowledged a 1-RTT
  // packet; KEY_UPDATE_ERROR when that shows a peer that did not follow a key update.
  [[nodiscard]] virtual Error SetLargest1RTTAcked(protocol::PacketNumber pn) = 0;
  // Starts the handshake (client: the ClientHello is queued). Errors as HandleMessage.
  [[nodiscard]] virtual Error StartHandshake() = 0;
};

// Server: connID is the destination connection ID of the client's first Initial; allow0RTT
// the configuration's 0-RTT switch. tlsConf is not changed (the connection uses a clone).
// rttStats must outlive the crypto setup; tracer may be null.
std::unique_ptr<CryptoSetup> NewCryptoSetupServer(
    const protocol::ConnectionID& connID, const platform::net::Addr& localAddr,
    const platform::net::Addr& remoteAddr, const wire::TransportParameters& tp,
    std::shared_ptr<const platform::tls::Config> tlsConf, bool allow0RTT, utils::RTTStats& rttStats,
    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
    protocol::VersionNumber version);

// Client: connID is the destination connection ID of its first Initial. 0-RTT is attempted
// when tlsConf's session cache holds a session whose ticket allows it and whose remembered
// server parameters could be restored.
std::unique_ptr<CryptoSetup> NewCryptoSetupClient(
    const protocol::ConnectionID& connID, const wire::TransportParameters& tp,
    std::shared_ptr<const platform::tls::Config> tlsConf, utils::RTTStats& rttStats,
    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
    protocol::VersionNumber version);

// The key of the QUIC version in the context handed to the engine when the handshake starts.
// platform::tls carries that context as a typed record (HandshakeContext, also found in
// ClientHelloInfo::context for the per-client callback), so the key reads and writes its
// field:
//
//   if (auto v = handshake::QUICVersionContextKey.Get(info.context)) ...
struct quicVersionContextKey {
  void Set(platform::tls::HandshakeContext& ctx, protocol::VersionNumber v) const {
    ctx.quicVersion = v.value;
  }
  std::optional<protocol::VersionNumber> Get(const platform::tls::HandshakeContext& ctx) const {
    if (!ctx.quicVersion) return std::nullopt;
    return protocol::VersionNumber(*ctx.quicVersion);
  }
};
inline constexpr quicVersionContextKey QUICVersionContextKey{};

// What the server's per-client configuration callback finds in ClientHelloInfo::conn
// (std::any_cast<handshake::conn>): the connection's addresses. A minimal network-connection
// record: reads and writes transfer nothing, closing and deadlines do nothing.
struct conn {
  platform::net::Addr localAddr;
  platform::net::Addr remoteAddr;

  const platform::net::Addr& LocalAddr() const { return localAddr; }
  const platform::net::Addr& RemoteAddr() const { return remoteAddr; }
  Result<size_t> Read(std::span<uint8_t>) const { return size_t(0); }
  Result<size_t> Write(std::span<const uint8_t>) const { return size_t(0); }
  Error Close() const { return nullptr; }
  Error SetDeadline(monotime) const { return nullptr; }
  Error SetReadDeadline(monotime) const { return nullptr; }
  Error SetWriteDeadline(monotime) const { return nullptr; }
};

}  // namespace quic::handshake
