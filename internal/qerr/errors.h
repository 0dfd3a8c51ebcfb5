#pragma once
// The error values that end a connection. They are produced inside the transport, carried in
// CONNECTION_CLOSE frames, handed to every stream and to the application when a connection
// ends, and examined by the layers above.
//
// Every one of these types also matches `ErrClosed` ("use of closed network connection") with
// `Is`, so any error that ends a connection satisfies a caller's test for a closed connection.
// Values are immutable once made and may be shared between threads.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/version.h"
#include "internal/qerr/error_codes.h"
#include "platform/base/error.h"

namespace quic::qerr {

struct TransportError {
  bool Remote = false;     // received from the peer rather than raised here
  uint64_t FrameType = 0;  // type of the frame that caused the error; 0 when none
  TransportErrorCode ErrorCode;
  std::string ErrorMessage;
  Error wrapped;  // the TLS engine's error, for crypto errors

  // "CODE (local|remote)[ (frame type: %#x)][: message]"; the message is ErrorMessage, else the
  // wrapped error's text, else the code's Message.
  std::string message() const;
  Error unwrap() const { return wrapped; }
  bool is(const Error& target) const { return target == ErrClosed; }
};

// A crypto error raised here: code 0x100 + alert, wrapping the TLS engine's error.
TransportError NewLocalCryptoError(uint8_t alert, Error tlsError);

struct ApplicationError {
  bool Remote = false;
  ApplicationErrorCode ErrorCode = 0;
  std::string ErrorMessage;

  // "Application error %#x (local|remote)[: message]"
  std::string message() const;
  bool is(const Error& target) const { return target == ErrClosed; }
};

struct IdleTimeoutError {
  std::string message() const { return "timeout: no recent network activity"; }
  bool timeout() const { return true; }
  bool temporary() const { return false; }
  bool is(const Error& target) const { return target == ErrClosed; }
};

struct HandshakeTimeoutError {
  std::string message() const { return "timeout: handshake did not complete in time"; }
  bool timeout() const { return true; }
  bool temporary() const { return false; }
  bool is(const Error& target) const { return target == ErrClosed; }
};

struct VersionNegotiationError {
  std::vector<protocol::VersionNumber> Ours;
  std::vector<protocol::VersionNumber> Theirs;

  std::string message() const;
  bool is(const Error& target) const { return target == ErrClosed; }
};

struct StatelessResetError {
  protocol::StatelessResetToken Token{};

  std::string message() const;
  bool timeout() const { return false; }
  bool temporary() const { return true; }
  bool is(const Error& target) const { return target == ErrClosed; }
};

}  // namespace quic::qerr
