#pragma once
// HTTP/3 application error codes (RFC 9114 section 8.1, and H3_DATAGRAM_ERROR of RFC 9297),
// carried in stream resets (RESET_STREAM, STOP_SENDING) and in connection closes.

#include <cstdint>
#include <string>

#include "platform/base/text.h"

namespace quic::http3 {

struct ErrCode {
  uint64_t value = 0;
  constexpr ErrCode() = default;
  constexpr ErrCode(uint64_t v) : value(v) {}  // NOLINT: a code as it travels on the wire
  constexpr operator uint64_t() const { return value; }

  // The RFC name ("H3_NO_ERROR" ... "H3_DATAGRAM_ERROR"), or "unknown error code: 0x.." for any
  // other value.
  std::string String() const;
};

inline constexpr ErrCode ErrCodeNoError{0x100};
inline constexpr ErrCode ErrCodeGeneralProtocolError{0x101};
inline constexpr ErrCode ErrCodeInternalError{0x102};
inline constexpr ErrCode ErrCodeStreamCreationError{0x103};
inline constexpr ErrCode ErrCodeClosedCriticalStream{0x104};
inline constexpr ErrCode ErrCodeFrameUnexpected{0x105};
inline constexpr ErrCode ErrCodeFrameError{0x106};
inline constexpr ErrCode ErrCodeExcessiveLoad{0x107};
inline constexpr ErrCode ErrCodeIDError{0x108};
inline constexpr ErrCode ErrCodeSettingsError{0x109};
inline constexpr ErrCode ErrCodeMissingSettings{0x10a};
inline constexpr ErrCode ErrCodeRequestRejected{0x10b};
inline constexpr ErrCode ErrCodeRequestCanceled{0x10c};
inline constexpr ErrCode ErrCodeRequestIncomplete{0x10d};
inline constexpr ErrCode ErrCodeMessageError{0x10e};
inline constexpr ErrCode ErrCodeConnectError{0x10f};
inline constexpr ErrCode ErrCodeVersionFallback{0x110};
inline constexpr ErrCode ErrCodeDatagramError{0x33};

}  // namespace quic::http3
