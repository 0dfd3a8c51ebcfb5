#pragma once
// TLS alerts and the engine's error values.
//
// Every failure of a QUIC connection's handshake is an `AlertError`: the TLS alert that
// describes it (RFC 8446 section 6.2) and a text. A QUIC endpoint does not send TLS alerts; it
// closes the connection with CRYPTO_ERROR 0x100 + alert (RFC 9001 section 4.8), so the alert
// number is what the handshake driver needs. Failures that have no more specific alert carry
// internal_error (80).
//
// Thread safety: the values are immutable; `AlertText` may be called from any thread.

#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace platform::tls {

// Alert descriptions that the engine produces itself.
inline constexpr uint8_t AlertUnexpectedMessage = 10;
inline constexpr uint8_t AlertHandshakeFailure = 40;
inline constexpr uint8_t AlertBadCertificate = 42;
inline constexpr uint8_t AlertIllegalParameter = 47;
inline constexpr uint8_t AlertDecodeError = 50;
inline constexpr uint8_t AlertInternalError = 80;
inline constexpr uint8_t AlertMissingExtension = 109;
inline constexpr uint8_t AlertNoApplicationProtocol = 120;

// A handshake failure (or a misuse of a connection, with internal_error). Found in an error
// chain with `As<AlertError>`.
struct AlertError {
  uint8_t alert = AlertInternalError;
  std::string text;  // what failed, e.g. "client offered no application protocol"

  // "tls: " followed by text.
  std::string message() const { return "tls: " + text; }
};

// The standard name of an alert description as RFC 8446 writes it: "bad_certificate",
// "missing_extension", "no_application_protocol". An alert GnuTLS does not know gives
// "alert(N)" with the decimal number.
std::string AlertText(uint8_t alert);

// Returned by `QUICConn::SendSessionTicket` when the server's configuration cannot issue
// tickets (`Config::sessionTicketsDisabled`). Not a handshake failure.
extern const base::Error ErrSessionTicketKeysUnavailable;  // "tls: session ticket keys unavailable"

}  // namespace platform::tls
