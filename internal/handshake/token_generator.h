#pragma once
// Address-validation tokens (RFC 9000 section 8.1): Retry tokens, valid for the Initial that
// follows a Retry, and NEW_TOKEN tokens, valid for a later connection. The server issues and
// decodes them; clients only echo them. Whether a decoded token is acceptable (its age and
// address) is the server's decision.
//
// A token's plaintext is the DER encoding of SEQUENCE { IsRetryToken BOOLEAN, RemoteAddr OCTET
// STRING, Timestamp INTEGER (Unix nanoseconds), OriginalDestConnectionID OCTET STRING,
// RetrySrcConnectionID OCTET STRING }, sealed by a tokenProtector.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/handshake/token_protector.h"
#include "internal/protocol/connection_id.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace quic::handshake {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr uint8_t tokenPrefixIP = 0x00;
inline constexpr uint8_t tokenPrefixString = 0x01;

// The address form stored in tokens. For an IPv4 or IPv6 address: tokenPrefixIP and the IP
// bytes, without the port (4 bytes for IPv4 and for IPv4-mapped IPv6 addresses, so that a
// client matches whichever form a socket reports; 16 for other IPv6). For any other family:
// tokenPrefixString and the text "family <number>". addr must be backed by storage of its
// family's size (sockaddr_in, sockaddr_in6 or sockaddr_storage).
std::vector<uint8_t> encodeRemoteAddr(const sockaddr& addr);

// A decoded token.
struct Token {
  bool IsRetryToken = false;
  WallTime SentTime;  // when it was issued
  std::vector<uint8_t> encodedRemoteAddr;
  // Retry tokens only: the client's first destination ID and the source ID of the Retry.
  protocol::ConnectionID OriginalDestConnectionID;
  protocol::ConnectionID RetrySrcConnectionID;

  // Whether the token was issued to addr's IP address (any port).
  bool ValidateRemoteAddr(const sockaddr& addr) const;
};

// Issues and decodes tokens. One per server, made when the server starts; its secret never
// changes nor persists, so tokens of an earlier server process do not decode.
//
// Thread safety: no mutable state after creation; every method may run on several threads at
// once (the server's packet task and its connections).
class TokenGenerator {
 public:
  // The wall clock that stamps issued tokens.
  using Clock = std::function<WallTime()>;
  static WallTime SystemClock();

  explicit TokenGenerator(std::unique_ptr<tokenProtector> protector, Clock now = SystemClock)
      : tokenProtector_(std::move(protector)), now_(std::move(now)) {}

  // A Retry token for a client at raddr whose first Initial had destination ID origDestConnID,
  // answered by a Retry with source ID retrySrcConnID. The random source's error is returned.
  [[nodiscard]] Result<std::vector<uint8_t>> NewRetryToken(
      const sockaddr& raddr, const protocol::ConnectionID& origDestConnID,
      const protocol::ConnectionID& retrySrcConnID) const;

  // A token for a NEW_TOKEN frame to a client at raddr.
  [[nodiscard]] Result<std::vector<uint8_t>> NewToken(const sockaddr& raddr) const;

  // The token in an Initial. Empty input gives no token and no error. Errors: too short,
  // authentication failure (another server's token, or altered), malformed record, and
  // "rest when unpacking token: %d" for bytes after the record.
  [[nodiscard]] Result<std::optional<Token>> DecodeToken(std::span<const uint8_t> token) const;

 private:
  Result<std::vector<uint8_t>> issue(bool isRetry, const sockaddr& raddr,
                                     std::span<const uint8_t> origDestConnID,
                                     std::span<const uint8_t> retrySrcConnID) const;

  std::unique_ptr<tokenProtector> tokenProtector_;
  Clock now_;
};

// A generator whose protector's secret is drawn from rand (by default the process's
// cryptographic random source); the random source's error is returned.
[[nodiscard]] Result<TokenGenerator> NewTokenGenerator(RandomSource rand = nullptr,
                                                       TokenGenerator::Clock now = nullptr);

}  // namespace quic::handshake
