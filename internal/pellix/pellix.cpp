/*
 * Prepares per-connection engine configurations, then forwards connection creation and ticket
 * requests to the TLS engine and maps encryption levels both ways. A setup function comes first:
 * it swaps a cloned TLS configuration into the QUICConfig, which is then passed to QUICServer or
 * QUICClient.
 */
#include "internal/pellix/pellix.h"

namespace quic::pellix {

namespace {

// The clone is stored in qconf and also returned, so both pointers share one object and later
// changes by the caller are seen through qconf. The configuration passed in is left unmodified,
// and a null one ends the process.
std::shared_ptr<platform::tls::Config> cloneInto(QUICConfig& qconf) {
  if (!qconf.tlsConfig) fatal("pellix: QUICConfig without tlsConfig");
  auto clone = std::make_shared<platform::tls::Config>(*qconf.tlsConfig);
  qconf.tlsConfig = clone;
  return clone;
}

}  // namespace

std::shared_ptr<platform::tls::Config> SetupConfigForServer(QUICConfig& qconf, bool enable0RTT,
                                                            GetTicketDataFunc getData,
                                                            Accept0RTTFunc accept0RTT) {
  auto clone = cloneInto(qconf);
  qconf.enableEarlyData = enable0RTT;
  qconf.getTicketData = std::move(getData);
  qconf.accept0RTT = std::move(accept0RTT);
  return clone;
}

// Unlike the server variant, this leaves enableEarlyData as the caller set it.
std::shared_ptr<platform::tls::Config> SetupConfigForClient(QUICConfig& qconf,
                                                            GetSessionStateDataFunc getData,
                                                            SetSessionStateDataFunc setData) {
  auto clone = cloneInto(qconf);
  qconf.getSessionStateData = std::move(getData);
  qconf.setSessionStateData = std::move(setData);
  return clone;
}

std::unique_ptr<QUICConn> QUICServer(QUICConfig qconf) {
  return platform::tls::QUICServer(std::move(qconf));
}

std::unique_ptr<QUICConn> QUICClient(QUICConfig qconf) {
  return platform::tls::QUICClient(std::move(qconf));
}

Error SendSessionTicket(QUICConn& conn, bool allow0RTT) {
  return conn.SendSessionTicket(allow0RTT);
}

// The levels are matched by name, never by casting, so the two enums need not agree in numbering
// or order.
QUICEncryptionLevel ToTLSEncryptionLevel(protocol::EncryptionLevel e) {
  switch (e) {
    case protocol::EncryptionInitial:
      return QUICEncryptionLevelInitial;
    case protocol::EncryptionHandshake:
      return QUICEncryptionLevelHandshake;
    case protocol::Encryption1RTT:
      return QUICEncryptionLevelApplication;
    case protocol::Encryption0RTT:
      return QUICEncryptionLevelEarly;
  }
  // Reached only by a value outside the four cases, such as 9 cast to the enum. No return follows,
  // so fatal must not come back.
  fatal("unexpected encryption level: {}", protocol::String(e));
}

protocol::EncryptionLevel FromTLSEncryptionLevel(QUICEncryptionLevel e) {
  switch (e) {
    case QUICEncryptionLevelInitial:
      return protocol::EncryptionInitial;
    case QUICEncryptionLevelHandshake:
      return protocol::EncryptionHandshake;
    case QUICEncryptionLevelApplication:
      return protocol::Encryption1RTT;
    case QUICEncryptionLevelEarly:
      return protocol::Encryption0RTT;
  }
  fatal("unexpect encryption level: {}", platform::tls::String(e));
}

}  // namespace quic::pellix
