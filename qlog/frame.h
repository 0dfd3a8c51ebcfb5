#pragma once
// The qlog objects of frames: one object per frame, beginning with "frame_type".

#include <span>

#include "internal/wire/ack_frame.h"
#include "logging/frame.h"
#include "platform/json/writer.h"
#include "qlog/types.h"

namespace quic::qlog {

namespace json = platform::json;

// Writes the object of an ACK frame: "ack_delay" (milliseconds, omitted when zero),
// "acked_ranges" (largest first; [n] for a single packet, else [smallest, largest]), and
// "ect0", "ect1", "ce" only when one of them is not 0.
[[gnu::always_inline]] inline void encodeAckFrame(json::Writer& w, const wire::AckFrame& f) {
  w.BeginObject();
  w.LiteralKey("frame_type", "ack");
  if (f.DelayTime.count() != 0) millisecondsKey(w, "ack_delay", f.DelayTime);
  w.ArrayKey("acked_ranges");
  for (const wire::AckRange& r : f.AckRanges) {
    w.BeginArray();
    w.Int(r.Smallest);
    if (r.Largest != r.Smallest) w.Int(r.Largest);
    w.EndArray();
  }
  w.EndArray();
  if (f.ECT0 != 0 || f.ECT1 != 0 || f.ECNCE != 0) {
    w.UintKey("ect0", f.ECT0);
    w.UintKey("ect1", f.ECT1);
    w.UintKey("ce", f.ECNCE);
  }
  w.EndObject();
}

[[gnu::always_inline]] inline void encodeStreamFrame(json::Writer& w,
                                                     const logging::StreamFrame& f) {
  w.BeginObject();
  w.LiteralKey("frame_type", "stream");
  w.IntKey("stream_id", f.StreamID);
  w.IntKey("offset", f.Offset);
  w.IntKey("length", f.Length);
  if (f.Fin) w.BoolKey("fin", true);
  w.EndObject();
}

// Writes the object of a frame of any kind; w is passed by value and returned, so that the
// writer's state stays out of memory in the inline callers.
json::Writer encodeOtherFrame(json::Writer w, const logging::Frame& f);

// Writes the object of one frame. Inline for the frames of bulk transfer (STREAM and ACK), so
// that a packet event is encoded in one piece of code.
[[gnu::always_inline]] inline void encodeFrame(json::Writer& w, const logging::Frame& f) {
  if (const auto* s = std::get_if<logging::StreamFrame>(&f)) {
    encodeStreamFrame(w, *s);
  } else if (const auto* a = std::get_if<wire::AckFrame>(&f)) {
    encodeAckFrame(w, *a);
  } else {
    w = encodeOtherFrame(w, f);
  }
}

}  // namespace quic::qlog
