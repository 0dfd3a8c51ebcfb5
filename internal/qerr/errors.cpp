/*
 * Turns the errors that end a connection into text and builds the crypto errors raised on this
 * side. The message methods of the error types format their own fields, and TransportError also
 * draws on TransportErrorCode for the name of its code and, when nothing better is at hand, for a
 * TLS alert's text. Nothing here changes an error once it is built.
 */
#include "internal/qerr/errors.h"

#include <gnutls/gnutls.h>

namespace quic::qerr {

std::string TransportErrorCode::Message() const {
  if (!IsCryptoError()) return "";
  // The alert is the offset into the crypto range: 0x12a - 0x100 = 42. GnuTLS returns null for an
  // alert it doesn't know, so the number is printed instead; building a std::string from null
  // would be undefined.
  const char* name = gnutls_alert_get_name(gnutls_alert_description_t(value - 0x100));
  if (name == nullptr) return fmt::format("TLS alert {}", value - 0x100);
  return name;
}

std::string TransportErrorCode::String() const {
  switch (value) {
    case NoError.value:
      return "NO_ERROR";
    case InternalError.value:
      return "INTERNAL_ERROR";
    case ConnectionRefused.value:
      return "CONNECTION_REFUSED";
    case FlowControlError.value:
      return "FLOW_CONTROL_ERROR";
    case StreamLimitError.value:
      return "STREAM_LIMIT_ERROR";
    case StreamStateError.value:
      return "STREAM_STATE_ERROR";
    case FinalSizeError.value:
      return "FINAL_SIZE_ERROR";
    case FrameEncodingError.value:
      return "FRAME_ENCODING_ERROR";
    case TransportParameterError.value:
      return "TRANSPORT_PARAMETER_ERROR";
    case ConnectionIDLimitError.value:
      return "CONNECTION_ID_LIMIT_ERROR";
    case ProtocolViolation.value:
      return "PROTOCOL_VIOLATION";
    case InvalidToken.value:
      return "INVALID_TOKEN";
    case ApplicationErrorErrorCode.value:
      return "APPLICATION_ERROR";
    case CryptoBufferExceeded.value:
      return "CRYPTO_BUFFER_EXCEEDED";
    case KeyUpdateError.value:
      return "KEY_UPDATE_ERROR";
    case AEADLimitReached.value:
      return "AEAD_LIMIT_REACHED";
    case NoViablePathError.value:
      return "NO_VIABLE_PATH";
  }
  if (IsCryptoError()) return fmt::format("CRYPTO_ERROR {:#x}", value);
  // The whole code: printing only its low bits would name a different code.
  return fmt::format("unknown error code: {:#x}", value);
}

std::string TransportError::message() const {
  std::string s = fmt::format("{} ({})", ErrorCode.String(), Remote ? "remote" : "local");
  // Zero doubles as "no frame", so an error caused by a frame of type 0 prints no frame type.
  if (FrameType != 0) s += fmt::format(" (frame type: {:#x})", FrameType);
  std::string msg = ErrorMessage;
  if (msg.empty() && wrapped) msg = wrapped.message();
  // Message is empty outside the crypto range, so a plain code without text ends here with no
  // trailing colon.
  if (msg.empty()) msg = ErrorCode.Message();
  if (!msg.empty()) s += ": " + msg;
  return s;
}

TransportError NewLocalCryptoError(uint8_t alert, Error tlsError) {
  TransportError e;
  // A uint8_t alert keeps the sum within 0x100 to 0x1ff, so IsCryptoError holds for every result;
  // alert 40 gives 0x128.
  e.ErrorCode = TransportErrorCode(0x100 + uint64_t(alert));
  e.wrapped = std::move(tlsError);
  return e;
}

std::string ApplicationError::message() const {
  const char* side = Remote ? "remote" : "local";
  if (ErrorMessage.empty()) return fmt::format("Application error {:#x} ({})", ErrorCode, side);
  return fmt::format("Application error {:#x} ({}): {}", ErrorCode, side, ErrorMessage);
}

std::string VersionNegotiationError::message() const {
  return fmt::format("no compatible QUIC version found (we support {}, server offered {})",
                     protocol::FormatVersions(Ours), protocol::FormatVersions(Theirs));
}

std::string StatelessResetError::message() const {
  return fmt::format("received a stateless reset with token {}", platform::base::Hex(Token));
}

}  // namespace quic::qerr
