#pragma once
// HTTP/3 frames (RFC 9114 section 7) and the unidirectional stream types, shared by server and
// client.
//
// A frame is a type and a payload length (two varints) and the payload. parseNextFrame reads
// the next frame a stream carries: DATA and HEADERS come back as their header alone (the
// payload stays in the stream for the caller to read), SETTINGS is read and parsed whole, every
// other type is read past and discarded (CANCEL_PUSH, PUSH_PROMISE, GOAWAY, MAX_PUSH_ID, and the
// reserved and unknown types; types above 0xd are first offered to a hook).
//
// Ends of streams: a stream that ends (FIN) where a frame could start ends normally, and the
// parser gives ErrEOF. A stream that ends anywhere else, inside a frame header or inside a
// payload that is being read or skipped, gives errTruncatedFrame: RFC 9114 section 7.1 makes a
// truncated frame a connection error of type H3_FRAME_ERROR.
//
// Reads: a frame header costs at most four reads of the stream (each varint is its first byte,
// then the rest in one read), and never reads past the header, so the payload is read by the
// caller straight from the stream. Skipped payloads go through a small stack buffer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "quic/stream_interfaces.h"

namespace quic::http3 {

// A frame type, as given to the stream hooks of a server or client.
using FrameType = uint64_t;
// A unidirectional stream type, as given to the unidirectional-stream hooks.
using StreamType = uint64_t;

// SETTINGS identifier H3_DATAGRAM (RFC 9297); the only identifier given a meaning.
inline constexpr uint64_t settingDatagram = 0x33;

inline constexpr StreamType streamTypeControlStream = 0x00;
inline constexpr StreamType streamTypePushStream = 0x01;
inline constexpr StreamType streamTypeQPACKEncoderStream = 0x02;
inline constexpr StreamType streamTypeQPACKDecoderStream = 0x03;

// Bytes to reserve in a buffer for a frame header: two varints of up to 8 bytes.
inline constexpr size_t frameHeaderLen = 16;
// SETTINGS frames with a longer payload are refused before any of it is read.
inline constexpr uint64_t maxSettingsFrameLen = 8192;

// "hijacked": a hook has taken the stream over.
extern const Error errHijacked;
// "peer sent too much data": a body is longer than its Content-Length.
extern const Error errTooMuchData;
// "stream ended inside a frame": the peer ended the stream inside a frame header or payload.
extern const Error errTruncatedFrame;

// A DATA frame's header; its Length payload bytes follow in the stream.
struct dataFrame {
  uint64_t Length = 0;
  // Appends the type and length, each a varint in its shortest form.
  void Append(std::vector<uint8_t>& b) const;
  friend bool operator==(const dataFrame&, const dataFrame&) = default;
};

// A HEADERS frame's header; its Length bytes of QPACK field section follow in the stream.
struct headersFrame {
  uint64_t Length = 0;
  void Append(std::vector<uint8_t>& b) const;
  friend bool operator==(const headersFrame&, const headersFrame&) = default;
};

struct settingsFrame {
  // The peer announced H3_DATAGRAM = 1.
  bool Datagram = false;
  // Every other setting; empty when there are none.
  std::unordered_map<uint64_t, uint64_t> Other;

  // Appends the whole frame: H3_DATAGRAM = 1 when Datagram is set (nothing when it is not),
  // then Other in the map's order. A value above 2^62 - 1 is a programming error (fatal).
  void Append(std::vector<uint8_t>& b) const;
  friend bool operator==(const settingsFrame&, const settingsFrame&) = default;
};

using frame = std::variant<dataFrame, headersFrame, settingsFrame>;

// What a frame hook decides: Hijacked means it has taken the stream over.
struct frameHookResult {
  bool Hijacked = false;
  Error Err;
};
// Offered frame types above 0xd (with a null error), and the failure to read a frame type (type
// 0 with the read error).
using unknownFrameHandlerFunc = std::function<frameHookResult(FrameType, Error)>;

// The next frame of r (see the file comment). Errors: ErrEOF (the stream ended cleanly before
// a frame), errTruncatedFrame, errHijacked (the hook took the stream), a hook's own error,
// parseSettingsFrame's errors, and the stream's read errors as they are.
Result<frame> parseNextFrame(ReceiveStream& r, const unknownFrameHandlerFunc& hook = nullptr);

// A SETTINGS payload of length bytes read from r. Errors: "unexpected size for SETTINGS frame:
// %d" (above maxSettingsFrameLen, nothing read), errTruncatedFrame (the stream ended inside
// the payload), "malformed SETTINGS frame: a setting is cut short", "duplicate setting: %d",
// "invalid value for H3_DATAGRAM: %d", and the stream's read errors.
Result<settingsFrame> parseSettingsFrame(ReceiveStream& r, uint64_t length);
// A SETTINGS payload already in memory (collected without waiting, on a loop thread), with the
// same errors but errTruncatedFrame and the stream's.
Result<settingsFrame> parseSettingsPayload(std::span<const uint8_t> payload);

// Fills p from r, in as many reads as it takes. The error is null once p is full, even when an
// error (the stream's end) came with its last byte: streams report it again on the next read.
// Otherwise the read's error, ErrEOF when the stream ended first. For payloads read whole.
IOResult readFull(ReceiveStream& r, std::span<uint8_t> p);

// Reads and drops n payload bytes of r: errTruncatedFrame when the stream ends first, else the
// stream's read error.
Error skipPayload(ReceiveStream& r, uint64_t n);

}  // namespace quic::http3
