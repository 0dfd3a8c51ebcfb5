#pragma once
// The TLS 1.3 engine with a QUIC interface (RFC 9001), built on GnuTLS's QUIC hooks.
//
// A `QUICConn` runs one side of one handshake. It never sends or receives anything itself: the
// handshake driver hands it the handshake bytes received in CRYPTO frames (`HandleData`), and
// takes what it produced as events (`NextEvent`): handshake bytes to send at a level, traffic
// secrets to install, the peer's transport parameters, and so on. Everything is synchronous:
// each call runs GnuTLS on the calling thread until it needs more input, the callbacks fill the
// event queue, and the call returns. There is no engine thread.
//
// Typical driver loop:
//   conn->SetTransportParameters(own);   // or on the TransportParametersRequired event
//   conn->Start(ctx);        drain NextEvent() until NoEvent
//   for each received chunk: conn->HandleData(level, bytes); drain NextEvent() until NoEvent
//   once the WriteData bytes were passed on: conn->ReleaseEventData()
//   server, after HandshakeDone: conn->SendSessionTicket(allowEarly); take its one event
//   conn->Close() when the connection ends.
//
// Memory: nothing is kept longer than its use. A secret or transport-parameter event's data
// is wiped and freed by the next NextEvent call, WriteData bytes by ReleaseEventData; an
// emptied event queue gives its memory back. The GnuTLS session (about 8 KB, and its handshake
// buffers) is released as soon as nothing can need it any more: by a server after
// SendSessionTicket, by a client without a session cache when the handshake is done.
//
// Event orders a driver may rely on:
//   - Client resuming a cached session: its stored data is handed to `setSessionStateData`,
//     and, when the ticket allowed early data, the Early write secret is queued, before `Start`
//     returns.
//   - Server: `accept0RTT` runs before the Early read secret is queued (it is queued only when
//     early data was accepted).
//   - Client that offered early data which the server rejected: RejectedEarlyData comes before
//     the Application write secret.
//   - Application write secret, then (later or in the same batch) HandshakeDone, then the
//     Application read secret immediately after HandshakeDone, in the same batch. The server
//     queues its Application write secret with its first flight; the client queues it with its
//     Finished.
//   - Peer transport parameters come exactly once (a server that sent a HelloRetryRequest sees
//     the client's twice and reports them once). A server that asks for its own parameters
//     (TransportParametersRequired) reports the client's first.
//
// GnuTLS 3.7.9 behaviours that needed workarounds here:
//   - Its TLS 1.3 tickets cannot carry application data (extension pack/unpack are never called
//     for TLS 1.3 resumption): the server keeps a bounded process-wide store from ticket
//     identity to ticket data, filled when a ticket is sent, read in a ClientHello hook. The
//     client keeps its session-state data next to GnuTLS's session blob in its cache.
//   - It takes the 0-RTT decision only through anti-replay: the ClientHello pre-hook finds the
//     PSK identity, asks `accept0RTT`, then enables anti-replay with a shared, always-accepting
//     object (accept) or none (reject). GnuTLS also refuses early data on its own when the
//     ticket age is outside its anti-replay window (10 s) or predates that object.
//   - Its server accepts a ClientHello without ALPN or without quic_transport_parameters, and
//     a client accepts EncryptedExtensions without them: hooks refuse both (alerts 120, 109).
//   - It puts early_data into every ticket of a session initialised with early data enabled and
//     has no per-ticket switch: a ticket sent with allowEarlyData false has the extension
//     removed from the NewSessionTicket before it is handed out. It announces 16384 bytes of
//     early data where QUIC requires 0xffffffff: the server sets that size. Its client would
//     offer 0-RTT with any TLS 1.3 ticket once early data is enabled: early data is enabled
//     only when resuming a ticket that carried early_data with max_early_data_size 0xffffffff.
//   - Its handshake hooks run around reading a message, before parsing it (and the post hook
//     of a NewSessionTicket sees only what the parser left): the ClientHello is checked in the
//     pre hook by the engine's own parser, the client checks EncryptedExtensions in the pre
//     hook of the server's Finished, and reads a NewSessionTicket in its pre hook.
//   - `gnutls_handshake_write` loses a message whose header is split across calls: the engine
//     reassembles whole messages and hands GnuTLS one at a time.
//   - It wants transport parameters inside `gnutls_handshake` and cannot pause there: when they
//     are not set, the engine queues TransportParametersRequired and runs GnuTLS only once
//     `SetTransportParameters` is called (the server reads the ClientHello's parameters itself
//     to report them first).
//   - It delivers the Application read secret before the handshake is done (the server's with
//     its first flight): it is held back until HandshakeDone.
//   - Its NORMAL priority enables TLS_AES_128_CCM_SHA256: the cipher list is always explicit.
//   - Its default key-log function appends to $SSLKEYLOGFILE by itself: every session installs
//     the engine's own function, so lines go only to `Config::keyLogWriter`.
//   - It raises no alert for its own failures: errors take the alert of the hook that refused,
//     else gnutls_error_to_alert of the failing code.
//   - After the handshake it processes any post-handshake message handed to it, KeyUpdate
//     included: the engine refuses every post-handshake message other than a NewSessionTicket
//     to a client (RFC 9001 section 6).
//
// What the engine cannot do: client certificates, TLS versions other than 1.3, more than 8
// ALPN protocols or protocol names longer than 31 bytes, key updates through TLS (QUIC does its
// own), and early data on a ticket the server store no longer holds.
//
// Thread safety: a `QUICConn` is used by one thread at a time (the connection's task); only
// `State` may be called from any thread at any time. All callbacks run synchronously on the
// thread of the call that caused them (`Start`, `HandleData`, `SetTransportParameters`,
// `SendSessionTicket`), never after that call returned.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/tls/alert.h"
#include "platform/tls/cipher_suite.h"
#include "platform/tls/config.h"

namespace platform::tls {

// The TLS encryption levels of QUIC (RFC 9001 section 4.1.4).
enum class QUICEncryptionLevel : uint8_t {
  Initial = 0,
  Early = 1,  // 0-RTT
  Handshake = 2,
  Application = 3,  // 1-RTT
};

std::string String(QUICEncryptionLevel l);  // "Initial", "Early", "Handshake", "Application"

enum class QUICEventKind : uint8_t {
  NoEvent = 0,                      // the queue is empty
  SetReadSecret = 1,                // level, data = secret, suite
  SetWriteSecret = 2,               // level, data = secret, suite
  WriteData = 3,                    // level, data = handshake bytes to send in CRYPTO frames
  TransportParameters = 4,          // data = the peer's encoded transport parameters
  TransportParametersRequired = 5,  // call SetTransportParameters to go on
  RejectedEarlyData = 6,            // client: the server rejected 0-RTT; discard Early keys
  HandshakeDone = 7,                // the handshake is complete
};

std::string String(QUICEventKind k);  // "NoEvent", "SetReadSecret", ...

struct QUICEvent {
  QUICEventKind kind = QUICEventKind::NoEvent;
  // Secrets and WriteData: the level. Other kinds: the level the event arose at, informative.
  QUICEncryptionLevel level = QUICEncryptionLevel::Initial;
  // Owned by the connection. Secrets and transport parameters: valid until the next NextEvent
  // call, which wipes them (use them before taking the next event). WriteData: valid, also
  // across later events, until ReleaseEventData or the connection's destruction.
  std::span<const uint8_t> data;
  // Secrets: the TLS 1.3 suite id (0x1301, 0x1302, 0x1303) keys are derived with. Else 0.
  uint16_t suite = 0;
};

// The QUIC-specific settings of a connection, beside its TLS configuration.
struct QUICConfig {
  std::shared_ptr<const Config> tlsConfig;  // required

  // Server: whether 0-RTT may be accepted at all.
  bool enableEarlyData = false;
  // Server: the application data to keep with a session ticket; called inside
  // `SendSessionTicket`. Absent: empty data.
  std::function<std::vector<uint8_t>()> getTicketData;
  // Server: whether to accept the early data a client offers with a ticket, given the data
  // `getTicketData` returned when that ticket was sent. Called inside the `HandleData` that
  // carries the ClientHello (or the `SetTransportParameters` that resumes it), before the
  // Early read secret exists, and only when `enableEarlyData` is set, the client offers early
  // data and the ticket allowed it and is still known. Absent: accept.
  std::function<bool(std::span<const uint8_t> ticketData)> accept0RTT;

  // Client: the application data to keep with a session received from the server; called
  // inside the `HandleData` that carries a NewSessionTicket, only when the configuration has a
  // `clientSessionCache`.
  std::function<std::vector<uint8_t>()> getSessionStateData;
  // Client: hands back that data when `Start` resumes the cached session, before the
  // handshake begins.
  std::function<void(std::span<const uint8_t> data)> setSessionStateData;
};

// The negotiated state of a connection, as far as the handshake has got.
struct ConnectionState {
  uint16_t version = 0;  // 0x0304 once the handshake is complete, else 0
  bool handshakeComplete = false;
  bool didResume = false;
  uint16_t cipherSuite = 0;        // 0 until the handshake secrets exist
  std::string negotiatedProtocol;  // ALPN
  std::string serverName;          // client: configured; server: as the client sent it
  std::vector<std::vector<uint8_t>> peerCertificates;  // DER, leaf first (client only)
  bool earlyDataAccepted = false;                      // 0-RTT keys are in use on both sides
};

// One side of a QUIC handshake. Methods return null on success; every handshake failure is an
// `AlertError` (find it with `As<AlertError>`) and is sticky: once a call failed, every later
// `Start`, `HandleData`, `SetTransportParameters` and `SendSessionTicket` returns the same
// error, and `Close` reports it. Calls out of order (HandleData before Start, Start twice,
// anything after Close) return an AlertError with internal_error.
class QUICConn {
 public:
  virtual ~QUICConn() = default;

  // Starts the handshake. Client: looks the server name up in the session cache, hands back
  // a cached session's data (`setSessionStateData`) and queues the ClientHello (and the Early
  // write secret when resuming with early data), unless the own transport parameters are not
  // set yet: then TransportParametersRequired is queued and the ClientHello follows the
  // `SetTransportParameters` call. Server: prepares to receive the ClientHello; ctx is handed
  // to `getConfigForClient`.
  [[nodiscard]] virtual base::Error Start(const HandshakeContext& ctx) = 0;

  // Hands over handshake bytes received at level, in order, in chunks of any size; every
  // complete message is processed before the call returns. Bytes at a level other than the one
  // the handshake reads at (Initial, then Handshake, then Application after HandshakeDone) fail
  // with unexpected_message (10); so does any post-handshake message other than a
  // NewSessionTicket received by a client.
  [[nodiscard]] virtual base::Error HandleData(QUICEncryptionLevel level,
                                               std::span<const uint8_t> data) = 0;

  // Removes and returns the oldest queued event; kind NoEvent when the queue is empty. Wipes
  // the data of the event it returned before, unless that was WriteData.
  virtual QUICEvent NextEvent() = 0;

  // Wipes and frees the bytes of every WriteData event taken so far; their views become
  // invalid. Events not taken yet keep theirs.
  virtual void ReleaseEventData() = 0;

  // Sets the own encoded transport parameters (copied). After TransportParametersRequired this
  // resumes the handshake and returns once it needs input again, with its error if it failed;
  // the events it produced are queued.
  [[nodiscard]] virtual base::Error SetTransportParameters(std::span<const uint8_t> params) = 0;

  // Server, after HandshakeDone, once: issues one session ticket, which then is exactly one
  // WriteData event at the Application level. allowEarlyData decides whether the ticket permits
  // 0-RTT. The ticket data comes from `getTicketData`. Returns ErrSessionTicketKeysUnavailable
  // when the configuration issues no tickets; an AlertError when called on a client, before the
  // handshake is done or a second time. A failure here does not fail the connection. Releases
  // the GnuTLS session, whatever the outcome.
  [[nodiscard]] virtual base::Error SendSessionTicket(bool allowEarlyData) = 0;

  // The state so far; may be called from any thread.
  virtual ConnectionState State() const = 0;

  // Releases the GnuTLS session. Returns the handshake's error if it failed, else null
  // (also when the handshake never started). WriteData not yet released stays valid until
  // destruction.
  virtual base::Error Close() = 0;
};

// A server-side connection. qc.tlsConfig must be set.
std::unique_ptr<QUICConn> QUICServer(QUICConfig qc);
// A client-side connection. qc.tlsConfig must be set.
std::unique_ptr<QUICConn> QUICClient(QUICConfig qc);

namespace testing {

// What a connection made by QUICServer or QUICClient holds at the moment, for tests that check
// that nothing outlives its use.
struct QUICConnHoldings {
  size_t eventDataBytes = 0;  // data of events, taken or not
  size_t queuedEvents = 0;    // event records, taken ones not yet compacted included
  size_t bufferedBytes = 0;   // received bytes of an incomplete message, own transport params
  bool session = false;       // the GnuTLS session
};
QUICConnHoldings Holdings(const QUICConn& c);

}  // namespace testing

}  // namespace platform::tls
