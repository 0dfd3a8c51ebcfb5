#pragma once
// Internal to platform/tls: the few TLS 1.3 handshake messages the engine reads itself
// (RFC 8446 section 4), because GnuTLS either does not expose the fields it needs or applies
// its own rules too late. All input is peer-controlled: malformed messages are errors, never
// reads out of range.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace platform::tls {

inline constexpr uint8_t msgClientHello = 1;
inline constexpr uint8_t msgNewSessionTicket = 4;

inline constexpr uint16_t extServerName = 0;
inline constexpr uint16_t extALPN = 16;
inline constexpr uint16_t extPreSharedKey = 41;
inline constexpr uint16_t extEarlyData = 42;
inline constexpr uint16_t extQUICTransportParameters = 0x39;

// The extensions of a ClientHello that the QUIC server checks before GnuTLS processes it.
// Views point into the parsed message.
struct clientHelloFields {
  std::string serverName;  // host_name of server_name, empty when absent
  bool hasALPN = false;
  std::vector<std::string> alpn;  // offered protocols, in the client's order
  bool hasTransportParameters = false;
  std::span<const uint8_t> transportParameters;
  bool hasEarlyData = false;
  std::span<const uint8_t> pskIdentity;  // the first PSK identity, empty when no PSK offered
};

// Parses a ClientHello body (the message without its 4-byte header). Errors carry an
// `AlertError` (decode_error, or illegal_parameter for a repeated extension).
[[nodiscard]] base::Result<clientHelloFields> parseClientHello(std::span<const uint8_t> body);

// The fields of a NewSessionTicket body the engine needs.
struct newSessionTicketFields {
  std::span<const uint8_t> ticket;           // the PSK identity a client will present
  std::optional<uint32_t> maxEarlyDataSize;  // from the early_data extension, when present
};

[[nodiscard]] base::Result<newSessionTicketFields> parseNewSessionTicket(
    std::span<const uint8_t> body);

// A copy of a whole NewSessionTicket message (with its header) without its early_data
// extension, lengths adjusted; the message itself when it has none.
[[nodiscard]] base::Result<std::vector<uint8_t>> withoutEarlyData(std::span<const uint8_t> msg);

}  // namespace platform::tls
