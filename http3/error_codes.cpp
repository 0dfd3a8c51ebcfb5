/*
 * Turns an HTTP/3 error code into its RFC name, and a number without one into text that still
 * shows it in hex.
 */
#include "http3/error_codes.h"

#include <fmt/format.h>

namespace quic::http3 {

std::string ErrCode::String() const {
  // The switch runs on a plain uint64_t, to which the constants convert at compile time. The
  // compiler therefore can't warn when a new constant has no case here; it would print as unknown.
  switch (value) {
    case ErrCodeNoError:
      return "H3_NO_ERROR";
    case ErrCodeGeneralProtocolError:
      return "H3_GENERAL_PROTOCOL_ERROR";
    case ErrCodeInternalError:
      return "H3_INTERNAL_ERROR";
    case ErrCodeStreamCreationError:
      return "H3_STREAM_CREATION_ERROR";
    case ErrCodeClosedCriticalStream:
      return "H3_CLOSED_CRITICAL_STREAM";
    case ErrCodeFrameUnexpected:
      return "H3_FRAME_UNEXPECTED";
    case ErrCodeFrameError:
      return "H3_FRAME_ERROR";
    case ErrCodeExcessiveLoad:
      return "H3_EXCESSIVE_LOAD";
    case ErrCodeIDError:
      return "H3_ID_ERROR";
    case ErrCodeSettingsError:
      return "H3_SETTINGS_ERROR";
    case ErrCodeMissingSettings:
      return "H3_MISSING_SETTINGS";
    case ErrCodeRequestRejected:
      return "H3_REQUEST_REJECTED";
    case ErrCodeRequestCanceled:
      return "H3_REQUEST_CANCELLED";
    case ErrCodeRequestIncomplete:
      return "H3_REQUEST_INCOMPLETE";
    case ErrCodeMessageError:
      return "H3_MESSAGE_ERROR";
    case ErrCodeConnectError:
      return "H3_CONNECT_ERROR";
    case ErrCodeVersionFallback:
      return "H3_VERSION_FALLBACK";
    case ErrCodeDatagramError:
      return "H3_DATAGRAM_ERROR";
  }
  // The # adds the 0x prefix: 0x111, one past the last name in the 0x100 range, gives "unknown
  // error code: 0x111".
  return fmt::format("unknown error code: {:#x}", value);
}

}  // namespace quic::http3
