#pragma once
// The qlog objects of frames: one object per frame, beginning with "frame_type".

#include <span>

#include "internal/wire/ack_frame.h"
#include "logging/frame.h"
#include "platform/json/writer.h"

namespace quic::qlog {

namespace json = platform::json;

// Writes the object of one frame.
void encodeFrame(json::Writer& w, const logging::Frame& f);
// Writes the object of an ACK frame: "ack_delay" (milliseconds, omitted when zero),
// "acked_ranges" (largest first; [n] for a single packet, else [smallest, largest]), and
// "ect0", "ect1", "ce" only when one of them is not 0.
void encodeAckFrame(json::Writer& w, const wire::AckFrame& f);

}  // namespace quic::qlog
