#pragma once
// STREAM frames (types 0x08 to 0x0f; RFC 9000 section 19.8) and the process-wide pool of
// frames with 1452-byte buffers, so that neither the receive nor the send path allocates a
// buffer per frame.
//
// Ownership: a STREAM frame lives on the heap and travels as a `StreamFramePtr`, a move-only
// handle whose deleter is `PutBack`: dropping the handle returns a pooled frame to the pool and
// frees any other frame, so every path that drops a frame releases it. Code that must keep a
// frame behind a copyable callback (a frame sorter's release callback) takes the raw pointer
// with `release()` and calls `PutBack` on it exactly once.
//
// Pooled frames (`fromPool` set) have a `Data` buffer of capacity exactly MaxPacketBufferSize
// (1452): writers fill it with at most 1452 bytes and never shrink or reallocate it. Returning a
// pooled frame whose buffer has another capacity is a programming error (fatal).
//
// Threads: a frame belongs to one thread at a time; the pool may be used from any thread.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct StreamFrame;

// Returns a pooled frame to the pool, frees any other frame; null is ignored. The frame must
// have been made by GetStreamFrame, by the frame parser or with `new`.
void PutBack(StreamFrame* f) noexcept;

struct StreamFrameDeleter {
  void operator()(StreamFrame* f) const noexcept { PutBack(f); }
};
using StreamFramePtr = std::unique_ptr<StreamFrame, StreamFrameDeleter>;

// A frame from the pool (a new one when the pool is empty): all fields at their defaults, an
// empty Data of capacity 1452, fromPool set.
StreamFramePtr GetStreamFrame();

struct StreamFrame {
  protocol::StreamID StreamID;
  protocol::ByteCount Offset = 0;
  std::vector<uint8_t> Data;
  bool Fin = false;
  // The frame carries an explicit length field; false only for the last frame of a packet.
  bool DataLenPresent = false;
  // The frame and its buffer belong to the pool. Set by the pool and swapped by
  // MaybeSplitOffFrame together with the buffer; other code only reads it.
  bool fromPool = false;

  protocol::ByteCount DataLen() const { return protocol::ByteCount(Data.size()); }

  // Type 0x08 | FIN 0x01 | LEN 0x02 | OFF 0x04 (set when Offset != 0), stream ID, offset,
  // length, data. Fails with "StreamFrame: attempting to write empty frame without FIN" for a
  // frame without data and without FIN.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  // The most data bytes that fit into a frame of at most maxSize bytes with this frame's header
  // (stream ID, offset, length field when DataLenPresent); 0 when not even the header fits.
  protocol::ByteCount MaxDataLen(protocol::ByteCount maxSize, protocol::VersionNumber v) const;

  // Splits the frame so that its front fits into maxSize bytes:
  //   - (null, false): the whole frame fits, nothing was split;
  //   - (null, true): not even one data byte fits; the frame must wait for another packet;
  //   - (front, true): front holds the first MaxDataLen bytes at this frame's Offset, no FIN;
  //     this frame keeps the rest, its Offset advanced, and its FIN.
  // The two frames swap buffers and fromPool flags: front keeps this frame's buffer, trimmed;
  // this frame gets a pooled buffer holding the rest.
  std::pair<StreamFramePtr, bool> MaybeSplitOffFrame(protocol::ByteCount maxSize,
                                                     protocol::VersionNumber v);
};

// Reads the body of a STREAM frame (after its type byte). Without a length field the data is
// everything that remains. Frames with at least MinStreamFrameBufferSize (128) data bytes are
// pooled; smaller ones own a buffer of exactly their length. Errors (nothing is taken from the
// pool or allocated before every check passed): ErrEOF for a missing field or a length above
// 1452 or when no data byte remains, ErrUnexpectedEOF when only part of the data remains,
// "stream data overflows maximum offset" when offset + length >= 2^62.
Result<StreamFramePtr> parseStreamFrame(platform::base::Reader& r, uint64_t typ,
                                        protocol::VersionNumber v);

// Counters of the process-wide pool, for tests and diagnostics.
struct StreamFramePoolStats {
  uint64_t Gets = 0;  // frames handed out by GetStreamFrame
  uint64_t Puts = 0;  // pooled frames given back (kept or, above the bound, freed)
  size_t Idle = 0;    // frames waiting in the pool
};
StreamFramePoolStats GetStreamFramePoolStats();

// The pool keeps at most this many idle frames (about 3 MiB of buffers); frames given back
// beyond it are freed.
inline constexpr size_t MaxIdleStreamFrames = 2048;

}  // namespace quic::wire
