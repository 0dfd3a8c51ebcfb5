/*
 * Checks that converted frames hold lengths instead of payloads and stay unchanged once their
 * source is released or reset. One test runs STREAM, ACK, CRYPTO, DATAGRAM and a pass-through
 * frame in turn.
 */
#include "internal/logutils/frame.h"

#include <gtest/gtest.h>

namespace quic::logutils {
namespace {

TEST(ConvertFrame, StripsPayloadsAndCopiesAcks) {
  wire::StreamFramePtr sf = wire::GetStreamFrame();
  sf->StreamID = 4;
  sf->Offset = 1000;
  sf->Data.assign(200, 0xaa);
  sf->Fin = true;
  // The variant takes over the pooled frame, so assigning another frame to it later is what lets
  // this one go.
  wire::Frame stream = std::move(sf);
  logging::Frame converted = ConvertFrame(stream);
  // Returning the frame to its pool leaves the tracer's record intact.
  stream = wire::PingFrame{};
  EXPECT_EQ(std::get<logging::StreamFrame>(converted),
            (logging::StreamFrame{.StreamID = 4, .Offset = 1000, .Length = 200, .Fin = true}));

  wire::AckFrame ack{.AckRanges = {{5, 9}, {1, 2}}, .ECT0 = 3};
  // Only the address of ack enters the variant, so a conversion that kept the pointer would show
  // the reset values below.
  logging::Frame ackCopy = ConvertFrame(wire::Frame(&ack));
  ack.Reset();  // the parser reuses its record
  const auto& copied = std::get<wire::AckFrame>(ackCopy);
  ASSERT_EQ(copied.AckRanges.size(), 2u);
  EXPECT_EQ(copied.AckRanges[0].Largest, 9);
  EXPECT_EQ(copied.ECT0, 3u);

  EXPECT_EQ(std::get<logging::CryptoFrame>(
                ConvertFrame(wire::CryptoFrame{.Offset = 7, .Data = {1, 2, 3}})),
            (logging::CryptoFrame{.Offset = 7, .Length = 3}));
  EXPECT_EQ(std::get<logging::DatagramFrame>(ConvertFrame(wire::DatagramFrame{.Data = {1, 2}})),
            (logging::DatagramFrame{.Length = 2}));
  // MAX_DATA has no branch of its own and must come back equal, still as the wire type.
  wire::MaxDataFrame md{.MaximumData = 1234};
  EXPECT_EQ(std::get<wire::MaxDataFrame>(ConvertFrame(md)), md);
}

}  // namespace
}  // namespace quic::logutils
