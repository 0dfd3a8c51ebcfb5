#pragma once
// The QUIC handshake's adapter to the TLS 1.3 engine (platform/tls): the engine's level and
// event names as the handshake driver uses them, the conversion between QUIC encryption levels
// and the engine's, the preparation of a connection's engine configuration, the creation of
// engine connections and the request for a session ticket. Everything else of the engine is
// used through platform/tls/quic.h itself.
//
// Thread safety: the functions are stateless (SetCipherSuite in cipher_suite.h is the
// process-wide exception).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "internal/protocol/protocol.h"
#include "platform/base/error.h"
#include "platform/tls/config.h"
#include "platform/tls/quic.h"

namespace quic::pellix {

using QUICConfig = platform::tls::QUICConfig;
using QUICConn = platform::tls::QUICConn;
using QUICEncryptionLevel = platform::tls::QUICEncryptionLevel;
using QUICEvent = platform::tls::QUICEvent;
using QUICEventKind = platform::tls::QUICEventKind;

inline constexpr QUICEncryptionLevel QUICEncryptionLevelInitial = QUICEncryptionLevel::Initial;
inline constexpr QUICEncryptionLevel QUICEncryptionLevelEarly = QUICEncryptionLevel::Early;
inline constexpr QUICEncryptionLevel QUICEncryptionLevelHandshake = QUICEncryptionLevel::Handshake;
inline constexpr QUICEncryptionLevel QUICEncryptionLevelApplication =
    QUICEncryptionLevel::Application;

inline constexpr QUICEventKind QUICNoEvent = QUICEventKind::NoEvent;
inline constexpr QUICEventKind QUICSetReadSecret = QUICEventKind::SetReadSecret;
inline constexpr QUICEventKind QUICSetWriteSecret = QUICEventKind::SetWriteSecret;
inline constexpr QUICEventKind QUICWriteData = QUICEventKind::WriteData;
inline constexpr QUICEventKind QUICTransportParameters = QUICEventKind::TransportParameters;
inline constexpr QUICEventKind QUICTransportParametersRequired =
    QUICEventKind::TransportParametersRequired;
inline constexpr QUICEventKind QUICRejectedEarlyData = QUICEventKind::RejectedEarlyData;
inline constexpr QUICEventKind QUICHandshakeDone = QUICEventKind::HandshakeDone;

// The callbacks of QUICConfig (see there for when the engine calls them).
using GetTicketDataFunc = std::function<std::vector<uint8_t>()>;
using Accept0RTTFunc = std::function<bool(std::span<const uint8_t> ticketData)>;
using GetSessionStateDataFunc = std::function<std::vector<uint8_t>()>;
using SetSessionStateDataFunc = std::function<void(std::span<const uint8_t> data)>;

// Prepares the engine configuration of one server connection: qconf.tlsConfig (required) is
// replaced by a clone, which is returned so that the caller can adjust it further before the
// connection is created, and the QUIC settings are set to early data = enable0RTT and the two
// callbacks. Session tickets stay valid across clones: every copy of a platform::tls::Config
// shares its ticket key, so a ticket issued on one connection resumes on another. The engine
// speaks TLS 1.3 only, so there is no minimum version to set.
std::shared_ptr<platform::tls::Config> SetupConfigForServer(QUICConfig& qconf, bool enable0RTT,
                                                            GetTicketDataFunc getData,
                                                            Accept0RTTFunc accept0RTT);

// The same for a client connection, with the callbacks that store application data with a
// cached session and hand it back on resumption.
std::shared_ptr<platform::tls::Config> SetupConfigForClient(QUICConfig& qconf,
                                                            GetSessionStateDataFunc getData,
                                                            SetSessionStateDataFunc setData);

// The engine's server-side and client-side QUIC connections.
std::unique_ptr<QUICConn> QUICServer(QUICConfig qconf);
std::unique_ptr<QUICConn> QUICClient(QUICConfig qconf);

// Asks the engine for one session ticket (server, after the handshake completed), allowing
// 0-RTT or not. The ticket then is the engine's next event, one QUICWriteData at the
// Application level. platform::tls::ErrSessionTicketKeysUnavailable when the configuration
// issues no tickets.
[[nodiscard]] Error SendSessionTicket(QUICConn& conn, bool allow0RTT);

// Initial <-> Initial, 0-RTT <-> Early, Handshake <-> Handshake, 1-RTT <-> Application. Any
// other value is an internal error that ends the process ("unexpected encryption level: %s",
// resp. "unexpect encryption level: %s").
QUICEncryptionLevel ToTLSEncryptionLevel(protocol::EncryptionLevel e);
protocol::EncryptionLevel FromTLSEncryptionLevel(QUICEncryptionLevel e);

}  // namespace quic::pellix
