#pragma once
// QUIC transport error codes (RFC 9000 section 20.1) and the application-level code types.

#include <cstdint>
#include <string>

#include "platform/base/text.h"

namespace quic::qerr {

// Carried by CONNECTION_CLOSE frames of the application type.
using ApplicationErrorCode = uint64_t;
// Carried by RESET_STREAM and STOP_SENDING frames and by stream errors.
using StreamErrorCode = uint64_t;

struct TransportErrorCode {
  uint64_t value = 0;
  constexpr TransportErrorCode() = default;
  constexpr TransportErrorCode(uint64_t v) : value(v) {}  // NOLINT: a varint on the wire
  constexpr operator uint64_t() const { return value; }

  // 0x100 <= code < 0x200: 0x100 + a TLS alert.
  constexpr bool IsCryptoError() const { return value >= 0x100 && value < 0x200; }
  // For a crypto error, the TLS engine's text of the alert; empty for every other code.
  std::string Message() const;
  // "NO_ERROR" ... "NO_VIABLE_PATH", "CRYPTO_ERROR 0x12a", or "unknown error code: 0x..".
  std::string String() const;
};

inline constexpr TransportErrorCode NoError{0x0};
inline constexpr TransportErrorCode InternalError{0x1};
inline constexpr TransportErrorCode ConnectionRefused{0x2};
inline constexpr TransportErrorCode FlowControlError{0x3};
inline constexpr TransportErrorCode StreamLimitError{0x4};
inline constexpr TransportErrorCode StreamStateError{0x5};
inline constexpr TransportErrorCode FinalSizeError{0x6};
inline constexpr TransportErrorCode FrameEncodingError{0x7};
inline constexpr TransportErrorCode TransportParameterError{0x8};
inline constexpr TransportErrorCode ConnectionIDLimitError{0x9};
inline constexpr TransportErrorCode ProtocolViolation{0xa};
inline constexpr TransportErrorCode InvalidToken{0xb};
inline constexpr TransportErrorCode ApplicationErrorErrorCode{0xc};
inline constexpr TransportErrorCode CryptoBufferExceeded{0xd};
inline constexpr TransportErrorCode KeyUpdateError{0xe};
inline constexpr TransportErrorCode AEADLimitReached{0xf};
inline constexpr TransportErrorCode NoViablePathError{0x10};

}  // namespace quic::qerr
