/*
 * Visits the frame variant and picks a branch at compile time from the type it holds. ACKs go
 * through ConvertAckFrame, and payload-carrying frames are reduced to their sizes.
 */
#include "internal/logutils/frame.h"

#include <type_traits>

namespace quic::logutils {

wire::AckFrame ConvertAckFrame(const wire::AckFrame& f) {
  wire::AckFrame c;
  // Room for the source's whole capacity is taken first, so assign fills it without growing the
  // storage again.
  c.AckRanges.reserve(f.AckRanges.capacity());
  c.AckRanges.assign(f.AckRanges.begin(), f.AckRanges.end());
  c.DelayTime = f.DelayTime;
  c.ECT0 = f.ECT0;
  c.ECT1 = f.ECT1;
  c.ECNCE = f.ECNCE;
  return c;
}

logging::Frame ConvertFrame(const wire::Frame& frame) {
  return std::visit(
      [](const auto& f) -> logging::Frame {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, wire::AckFrame*>) {
          // For an ACK the variant holds only a pointer, which must not be null here.
          return ConvertAckFrame(*f);
        } else if constexpr (std::is_same_v<T, wire::StreamFramePtr>) {
          return logging::StreamFrame{
              .StreamID = f->StreamID, .Offset = f->Offset, .Length = f->DataLen(), .Fin = f->Fin};
        } else if constexpr (std::is_same_v<T, wire::CryptoFrame>) {
          return logging::CryptoFrame{.Offset = f.Offset,
                                      .Length = protocol::ByteCount(f.Data.size())};
        } else if constexpr (std::is_same_v<T, wire::DatagramFrame>) {
          return logging::DatagramFrame{.Length = protocol::ByteCount(f.Data.size())};
        } else {
          // Every remaining type lands here; one that does not convert to logging::Frame stops the
          // build.
          return f;
        }
      },
      frame);
}

}  // namespace quic::logutils
