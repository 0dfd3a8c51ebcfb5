/*
 * Builds the text of a stream cancellation from its fields and defines the shared deadline error.
 */
#include "quic/stream_interfaces.h"

#include <fmt/format.h>

namespace quic {

std::string StreamError::message() const {
  return fmt::format("stream {} canceled by {} with error code {}", StreamID,
                     Remote ? "remote" : "local", ErrorCode);
}

const Error errDeadline = deadlineError{};

}  // namespace quic
