// Fuzzes the frame parser at every encryption level and round-trips what it accepts.
//
// Input: one control byte, then the packet payload. Control bits 0-1 choose the encryption
// level, bit 2 datagram support, bits 3-7 the peer's ack_delay_exponent (0 to 31; the transport
// parameters allow at most 20, the parser must survive any value).
//
// Every frame parsed is written again, with the type it was read with, and the bytes parsed by a
// second parser: the records must agree. Bytes are not compared, because the parser accepts
// non-minimal varints and the writer keeps an ACK frame to about 1000 bytes (dropping its lowest
// ranges) and encodes the delay in its own 8 µs units. Pooled STREAM frames must all be back in
// the pool at the end.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <vector>

#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "internal/wire/frame.h"
#include "internal/wire/frame_parser.h"
#include "platform/base/reader.h"
#include "quicvarint/varint.h"

namespace {

using namespace quic;
using namespace quic::wire;
constexpr protocol::VersionNumber v1 = protocol::Version1;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_frame_parser: %s\n", what);
  std::abort();
}

// Whether again (parsed from what first was written as) stands for the same frame.
bool agrees(const Frame& first, const Frame& again) {
  if (first.index() != again.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(again);
        if constexpr (std::is_same_v<T, AckFrame*>) {
          // The ranges written are a prefix of those read; the delay went through 8 µs units.
          constexpr auto unit = std::chrono::nanoseconds(8000);
          return !y->AckRanges.empty() && y->AckRanges.size() <= x->AckRanges.size() &&
                 std::equal(y->AckRanges.begin(), y->AckRanges.end(), x->AckRanges.begin()) &&
                 y->DelayTime == x->DelayTime / unit * unit && y->ECT0 == x->ECT0 &&
                 y->ECT1 == x->ECT1 && y->ECNCE == x->ECNCE;
        } else if constexpr (std::is_same_v<T, StreamFramePtr>) {
          return x->StreamID == y->StreamID && x->Offset == y->Offset && x->Data == y->Data &&
                 x->Fin == y->Fin && x->DataLenPresent == y->DataLenPresent &&
                 x->fromPool == y->fromPool;
        } else {
          return x == y;
        }
      },
      first);
}

// The frame type that starts payload, after any PADDING (in any encoding).
uint64_t frameTypeAt(std::span<const uint8_t> payload) {
  platform::base::Reader r(payload);
  for (;;) {
    auto typ = quicvarint::Read(r);
    if (!typ.ok()) fail("a parsed frame has no type");
    if (*typ != 0) return *typ;
  }
}

// Whether the type written (one byte) stands for the type read. The writer chooses the flag
// bits of STREAM (OFF only for a non-zero offset) and ACK (ECN only for non-zero counts) itself.
bool sameFrameType(uint64_t read, uint8_t written) {
  auto stream = [](uint64_t t) { return t >= 0x08 && t <= 0x0f; };
  auto ack = [](uint64_t t) { return t == 0x02 || t == 0x03; };
  if (stream(read) || stream(written)) return stream(read) && stream(written);
  if (ack(read) || ack(written)) return ack(read) && ack(written);
  return read == written;
}

void roundTrip(const Frame& f, uint64_t typ, frameParser& again, protocol::EncryptionLevel level,
               std::vector<uint8_t>& b) {
  b.clear();
  if (Error err = AppendFrame(b, f, v1)) {
    // The only frame read that cannot be written: a STREAM frame without data and FIN.
    const auto* sf = std::get_if<StreamFramePtr>(&f);
    if (sf && (*sf)->Data.empty() && !(*sf)->Fin) return;
    fail("a parsed frame could not be written");
  }
  if (FrameLength(f, v1) != protocol::ByteCount(b.size())) fail("Length differs from Append");
  if (!sameFrameType(typ, b[0])) fail("the frame is written with another type");
  auto res = again.ParseNext(b, level, v1);
  if (!res.ok()) fail("a written frame did not parse");
  if (!res->Frame || res->Consumed != b.size()) fail("a written frame parsed short");
  if (!agrees(f, *res->Frame)) fail("the frame read back differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto level = protocol::EncryptionLevel((data[0] & 3) + 1);
  const bool datagrams = data[0] & 4;
  const uint8_t exponent = data[0] >> 3;
  const std::span<const uint8_t> payload(data + 1, size - 1);

  const StreamFramePoolStats before = GetStreamFramePoolStats();
  {
    frameParser parser(datagrams);
    parser.SetAckDelayExponent(exponent);
    frameParser again(datagrams);
    again.SetAckDelayExponent(protocol::AckDelayExponent);
    std::vector<uint8_t> b;
    for (size_t pos = 0;;) {
      const size_t left = payload.size() - pos;
      auto res = parser.ParseNext(payload.subspan(pos), level, v1);
      if (!res.ok()) {
        const auto* te = As<qerr::TransportError>(res.error());
        if (te == nullptr || te->ErrorCode != qerr::FrameEncodingError || te->Remote) {
          fail("a parse error is not a local FRAME_ENCODING_ERROR");
        }
        break;
      }
      if (res->Consumed > left) fail("consumed more than the payload");
      if (!res->Frame) {
        if (res->Consumed != left) fail("no frame, but bytes left");
        break;
      }
      if (res->Consumed == 0) fail("a frame consumed nothing");
      const uint64_t typ = frameTypeAt(payload.subspan(pos));
      pos += res->Consumed;
      roundTrip(*res->Frame, typ, again, level, b);
    }
  }
  const StreamFramePoolStats after = GetStreamFramePoolStats();
  if (after.Gets - before.Gets != after.Puts - before.Puts) fail("a pooled frame was lost");
  return 0;
}
