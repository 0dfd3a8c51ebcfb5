#pragma once
// The errors of the per-type stream maps (outgoing_streams_map.h, incoming_streams_map.h).
//
// The maps work with stream numbers, not IDs: a map does not know which side initiated its
// streams. Errors that name streams are therefore returned as a `streamError`, a format text
// plus the stream numbers it refers to; the streams map, which knows type and initiator, turns
// them into texts with stream IDs (convertStreamError in streams_map.h).

#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/protocol.h"
#include "platform/base/error.h"

namespace quic {

// An error about numbered streams. text holds one "{}" per entry of nums, in order.
struct streamError {
  std::string text;
  std::vector<protocol::StreamNum> nums;

  // The bare format text: only the streams map can fill in stream IDs.
  std::string message() const { return text; }
};

// The format text of the streamError for a peer stream above this side's limit (the stream's
// number and the limit); the streams map reports it as a STREAM_LIMIT_ERROR.
inline constexpr std::string_view errPeerAboveLimitText =
    "peer tried to open stream {} (current limit: {})";

// "too many open streams": the peer's stream limit is reached.
extern const Error errTooManyOpenStreams;

// A failure to open a stream. Its text is the wrapped error's; it is temporary exactly when
// the wrapped error is errTooManyOpenStreams (opening may succeed once the peer raises its
// limit), and never a time-out.
struct streamOpenErr {
  Error err;

  std::string message() const { return err.message(); }
  Error unwrap() const { return err; }
  bool temporary() const { return err == errTooManyOpenStreams; }
  bool timeout() const { return false; }
};

}  // namespace quic
