#pragma once
// Conversion of wire frames into the values handed to a connection tracer: payloads are
// stripped and what the transport reuses (ACK frames) is copied, so the tracer may keep the
// result after the frame itself is gone or back in its pool.

#include "internal/wire/frame.h"
#include "logging/frame.h"

namespace quic::logutils {

// STREAM, CRYPTO and DATAGRAM frames become the tracer's records with lengths in place of
// data; an ACK becomes a copy with ranges of its own; every other frame is copied as it is.
logging::Frame ConvertFrame(const wire::Frame& frame);

// A copy of an ACK frame with a range list of its own.
wire::AckFrame ConvertAckFrame(const wire::AckFrame& f);

}  // namespace quic::logutils
