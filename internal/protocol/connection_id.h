#pragma once
// Connection IDs (at most 20 bytes) and the longer IDs of Version Negotiation packets.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"
#include "platform/base/text.h"

namespace quic::protocol {

inline constexpr int MaxConnIDLen = 20;

// "invalid Connection ID length": a length above 20 where a connection ID is read.
extern const Error ErrInvalidConnectionIDLen;

// A connection ID of up to 20 bytes. The bytes beyond the length are always zero, so the value
// compares and hashes as a whole and serves as a map key.
class ConnectionID {
 public:
  constexpr ConnectionID() = default;

  int Len() const { return len_; }
  std::span<const uint8_t> Bytes() const { return {b_.data(), len_}; }
  // "(empty)" for length 0, else lower-case hexadecimal without prefix.
  std::string String() const;

  friend bool operator==(const ConnectionID&, const ConnectionID&) = default;

 private:
  friend ConnectionID ParseConnectionID(std::span<const uint8_t> b);
  std::array<uint8_t, MaxConnIDLen> b_{};
  uint8_t len_ = 0;
};

// Copies b into a connection ID. More than 20 bytes is a programming error (fatal): callers
// pass only lengths they have checked or configured.
ConnectionID ParseConnectionID(std::span<const uint8_t> b);

// Reads a connection ID of the given length: length 0 reads nothing and gives the empty ID; a
// length above 20 gives ErrInvalidConnectionIDLen and reads nothing; running out of input
// (also part-way) gives ErrEOF.
Result<ConnectionID> ReadConnectionID(platform::base::Reader& r, int length);

// length bytes from the cryptographic random source.
Result<ConnectionID> GenerateConnectionID(int length);
// The destination ID of a client's first Initial: 8 + (one random byte mod 13) bytes, so 8 to
// 20, drawn from the cryptographic random source (whose error is returned).
Result<ConnectionID> GenerateConnectionIDForInitial();

// Chooses the connection IDs of this side: random IDs of ConnLen bytes.
struct DefaultConnectionIDGenerator {
  int64_t ConnLen = 0;
  Result<ConnectionID> GenerateConnectionID() const;
  int ConnectionIDLen() const { return int(ConnLen); }
};

// A connection ID of any length up to 255 bytes: only in Version Negotiation packets, where a
// peer's unknown version may carry longer IDs.
class ArbitraryLenConnectionID {
 public:
  ArbitraryLenConnectionID() = default;
  explicit ArbitraryLenConnectionID(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  explicit ArbitraryLenConnectionID(const ConnectionID& c) : ArbitraryLenConnectionID(c.Bytes()) {}

  int Len() const { return int(b_.size()); }
  std::span<const uint8_t> Bytes() const { return b_; }
  std::string String() const;

  friend bool operator==(const ArbitraryLenConnectionID&,
                         const ArbitraryLenConnectionID&) = default;

 private:
  std::vector<uint8_t> b_;
};

// A stateless-reset token.
using StatelessResetToken = std::array<uint8_t, 16>;

}  // namespace quic::protocol

template <>
struct std::hash<quic::protocol::ConnectionID> {
  size_t operator()(const quic::protocol::ConnectionID& c) const noexcept;
};
