/*
 * Checks the exact JSON text of frames and packet headers. Both table tests run each case through
 * a small helper, frameJSON or headerJSON, which encodes into a fresh buffer, and compare the
 * result byte for byte, so a change in member order or number format fails. Each result also goes
 * through CheckJSON, which tests the syntax apart from the expected text. A last test covers the
 * lifetime of a header's token.
 */
#include "qlog/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/json/check.h"
#include "qlog/packet_header.h"

namespace quic::qlog {
namespace {

using namespace std::chrono_literals;
using protocol::ParseConnectionID;

// Goes in through encodeFrame, so ACK and STREAM frames take the inline path and the other kinds
// pass through encodeOtherFrame.
std::string frameJSON(const logging::Frame& f) {
  json::Buffer out;
  json::Writer w(out);
  encodeFrame(w, f);
  return std::string(out.view());
}

TEST(FrameTest, Objects) {
  struct Case {
    std::string name;
    logging::Frame frame;
    std::string want;
  };
  // The ID of the NEW_CONNECTION_ID case: four bytes, so "length" is 4 and the text has eight hex
  // digits.
  const std::vector<uint8_t> cid = {0xde, 0xad, 0xbe, 0xef};
  // The ACK cases cover the optional members: a zero delay leaves out "ack_delay", 8250
  // microseconds become 8.25 milliseconds, and one ECN count that is not 0 brings out all three.
  // The CONNECTION_CLOSE cases cover the code's two forms: 0xa has a name, 0x128 is written as
  // 296, and application code 0 stays a number. In the reason that is not UTF-8, 0xff and the lone
  // 0xc3 each become ef bf bd, while newline and NUL are escaped; the length 6 is given since the
  // NUL would otherwise end the string.
  std::vector<Case> cases = {
      {"ACK two ranges, no delay, no ECN",
       wire::AckFrame{
           .AckRanges = {{.Smallest = 10, .Largest = 12}, {.Smallest = 5, .Largest = 5}}},
       R"j({"frame_type":"ack","acked_ranges":[[10,12],[5]]})j"},
      {"ACK with delay and one ECN count",
       wire::AckFrame{.AckRanges = {{.Smallest = 0, .Largest = 3}}, .DelayTime = 8250us, .ECT0 = 4},
       R"j({"frame_type":"ack","ack_delay":8.25,"acked_ranges":[[0,3]],"ect0":4,"ect1":0,"ce":0})j"},
      {"ACK with CE only", wire::AckFrame{.AckRanges = {{.Smallest = 7, .Largest = 7}}, .ECNCE = 1},
       R"j({"frame_type":"ack","acked_ranges":[[7]],"ect0":0,"ect1":0,"ce":1})j"},
      {"PING", wire::PingFrame{}, R"j({"frame_type":"ping"})j"},
      {"RESET_STREAM", wire::ResetStreamFrame{.StreamID = 4, .ErrorCode = 0x10c, .FinalSize = 1000},
       R"j({"frame_type":"reset_stream","stream_id":4,"error_code":268,"final_size":1000})j"},
      {"STOP_SENDING", wire::StopSendingFrame{.StreamID = 8, .ErrorCode = 0},
       R"j({"frame_type":"stop_sending","stream_id":8,"error_code":0})j"},
      {"CRYPTO", logging::CryptoFrame{.Offset = 1200, .Length = 56},
       R"j({"frame_type":"crypto","offset":1200,"length":56})j"},
      {"NEW_TOKEN", wire::NewTokenFrame{.Token = {0x01, 0x02, 0xff}},
       R"j({"frame_type":"new_token","token":{"data":"0102ff"}})j"},
      {"STREAM with FIN",
       logging::StreamFrame{.StreamID = 4, .Offset = 1000, .Length = 200, .Fin = true},
       R"j({"frame_type":"stream","stream_id":4,"offset":1000,"length":200,"fin":true})j"},
      {"STREAM without FIN", logging::StreamFrame{.StreamID = 0, .Offset = 0, .Length = 0},
       R"j({"frame_type":"stream","stream_id":0,"offset":0,"length":0})j"},
      {"MAX_DATA", wire::MaxDataFrame{.MaximumData = 1 << 20},
       R"j({"frame_type":"max_data","maximum":1048576})j"},
      {"MAX_STREAM_DATA", wire::MaxStreamDataFrame{.StreamID = 3, .MaximumStreamData = 6},
       R"j({"frame_type":"max_stream_data","stream_id":3,"maximum":6})j"},
      {"MAX_STREAMS uni",
       wire::MaxStreamsFrame{.Type = protocol::StreamTypeUni, .MaxStreamNum = 100},
       R"j({"frame_type":"max_streams","stream_type":"unidirectional","maximum":100})j"},
      {"MAX_STREAMS bidi",
       wire::MaxStreamsFrame{.Type = protocol::StreamTypeBidi, .MaxStreamNum = 10},
       R"j({"frame_type":"max_streams","stream_type":"bidirectional","maximum":10})j"},
      {"DATA_BLOCKED", wire::DataBlockedFrame{.MaximumData = 5000},
       R"j({"frame_type":"data_blocked","limit":5000})j"},
      {"STREAM_DATA_BLOCKED", wire::StreamDataBlockedFrame{.StreamID = 7, .MaximumStreamData = 9},
       R"j({"frame_type":"stream_data_blocked","stream_id":7,"limit":9})j"},
      {"STREAMS_BLOCKED",
       wire::StreamsBlockedFrame{.Type = protocol::StreamTypeUni, .StreamLimit = 3},
       R"j({"frame_type":"streams_blocked","stream_type":"unidirectional","limit":3})j"},
      {"NEW_CONNECTION_ID",
       wire::NewConnectionIDFrame{
           .SequenceNumber = 2,
           .RetirePriorTo = 1,
           .ConnectionID = ParseConnectionID(cid),
           .StatelessResetToken = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                   0xbb, 0xcc, 0xdd, 0xee, 0xff}},
       R"j({"frame_type":"new_connection_id","sequence_number":2,"retire_prior_to":1,"length":4,)j"
       R"j("connection_id":"deadbeef","stateless_reset_token":"00112233445566778899aabbccddeeff"})j"},
      {"RETIRE_CONNECTION_ID", wire::RetireConnectionIDFrame{.SequenceNumber = 5},
       R"j({"frame_type":"retire_connection_id","sequence_number":5})j"},
      {"PATH_CHALLENGE", wire::PathChallengeFrame{.Data = {1, 2, 3, 4, 5, 6, 7, 0xff}},
       R"j({"frame_type":"path_challenge","data":"01020304050607ff"})j"},
      {"PATH_RESPONSE", wire::PathResponseFrame{.Data = {0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 0, 1}},
       R"j({"frame_type":"path_response","data":"0a0b0c0d0e0f0001"})j"},
      {"CONNECTION_CLOSE transport with a name",
       wire::ConnectionCloseFrame{.ErrorCode = 0xa, .ReasonPhrase = "bad frame"},
       R"j({"frame_type":"connection_close","error_space":"transport","error_code":"protocol_violation",)j"
       R"j("raw_error_code":10,"reason":"bad frame"})j"},
      {"CONNECTION_CLOSE transport TLS alert",
       wire::ConnectionCloseFrame{.ErrorCode = 0x128, .ReasonPhrase = ""},
       R"j({"frame_type":"connection_close","error_space":"transport","error_code":296,)j"
       R"j("raw_error_code":296,"reason":""})j"},
      {"CONNECTION_CLOSE application 0x100",
       wire::ConnectionCloseFrame{
           .IsApplicationError = true, .ErrorCode = 0x100, .ReasonPhrase = "bye"},
       R"j({"frame_type":"connection_close","error_space":"application","error_code":256,)j"
       R"j("raw_error_code":256,"reason":"bye"})j"},
      {"CONNECTION_CLOSE application 0 is not named",
       wire::ConnectionCloseFrame{.IsApplicationError = true, .ErrorCode = 0},
       R"j({"frame_type":"connection_close","error_space":"application","error_code":0,)j"
       R"j("raw_error_code":0,"reason":""})j"},
      {"CONNECTION_CLOSE reason from a peer, not UTF-8",
       wire::ConnectionCloseFrame{.ErrorCode = 0x1,
                                  .ReasonPhrase = std::string("\"x\xff\xc3\n\0", 6)},
       "{\"frame_type\":\"connection_close\",\"error_space\":\"transport\",\"error_code\":"
       "\"internal_error\",\"raw_error_code\":1,\"reason\":"
       "\"\\\"x\xef\xbf\xbd\xef\xbf\xbd\\n\\u0000\"}"},
      {"HANDSHAKE_DONE", wire::HandshakeDoneFrame{}, R"j({"frame_type":"handshake_done"})j"},
      {"DATAGRAM", logging::DatagramFrame{.Length = 1100},
       R"j({"frame_type":"datagram","length":1100})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = frameJSON(c.frame);
    // EXPECT keeps the loop going after a mismatch, so one run reports every failing case.
    EXPECT_EQ(got, c.want);
    // CheckJSON returns an empty string for valid JSON, otherwise an error text; this catches a
    // broken object even if want has the same mistake.
    EXPECT_EQ(platform::json::CheckJSON(got), "");
  }
}

// Works for any record with a const Encode that takes a writer, so the same helper serves all the
// header types in the table below.
template <class H>
std::string headerJSON(const H& h) {
  json::Buffer out;
  json::Writer w(out);
  h.Encode(w);
  return std::string(out.view());
}

TEST(PacketHeaderTest, Objects) {
  const std::vector<uint8_t> scid = {0x01, 0x02, 0x03, 0x04};
  const std::vector<uint8_t> dcid = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
  // Builds a long header that differs between cases only in type, token and source ID. The values
  // 1180 and 2 appear in no expected text, as the records have no field for them, whereas packet
  // number 42 does.
  auto ext = [&](protocol::PacketType t, std::vector<uint8_t> token, std::vector<uint8_t> src) {
    wire::ExtendedHeader h;
    h.Header.Type = t;
    h.Header.Version = protocol::Version1;
    h.Header.SrcConnectionID = ParseConnectionID(src);
    h.Header.DestConnectionID = ParseConnectionID(dcid);
    h.Header.Token = std::move(token);
    h.Header.Length = 1180;
    h.PacketNumber = 42;
    h.PacketNumberLen = 2;
    return h;
  };
  struct Case {
    std::string name;
    // A function instead of a header value, because the cases use different record types. The
    // lambdas capture by reference, which works because they run before the test's locals end.
    std::function<std::string()> encode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"client Initial with a token",
       [&] {
         // The temporary header from ext lives until the end of this full expression, so the
         // record's token view is still valid when headerJSON reads it.
         return headerJSON(
             transformLongHeader(ext(protocol::PacketTypeInitial, {0xca, 0xfe}, scid)));
       },
       R"j({"packet_type":"initial","packet_number":42,"version":"1","scil":4,"scid":"01020304",)j"
       R"j("dcil":8,"dcid":"a1a2a3a4a5a6a7a8","token":{"data":"cafe"}})j"},
      {"Handshake with an empty source ID",
       [&] { return headerJSON(transformLongHeader(ext(protocol::PacketTypeHandshake, {}, {}))); },
       R"j({"packet_type":"handshake","packet_number":42,"version":"1","scil":0,"dcil":8,)j"
       R"j("dcid":"a1a2a3a4a5a6a7a8"})j"},
      {"0-RTT of version 2",
       [&] {
         auto h = ext(protocol::PacketType0RTT, {}, scid);
         // ext sets version 1; version 2 is 0x6b3343cf on the wire and is written in hex, without
         // a prefix.
         h.Header.Version = protocol::Version2;
         return headerJSON(transformLongHeader(h));
       },
       R"j({"packet_type":"0RTT","packet_number":42,"version":"6b3343cf","scil":4,"scid":"01020304",)j"
       R"j("dcil":8,"dcid":"a1a2a3a4a5a6a7a8"})j"},
      {"Retry: no packet number",
       [&] {
         auto h = ext(protocol::PacketTypeRetry, {0x77}, scid);
         // Only the inner header is passed, so the 42 set by ext never reaches the record. h is a
         // named variable and keeps the token alive during the call.
         return headerJSON(transformHeader(h.Header));
       },
       R"j({"packet_type":"retry","version":"1","scil":4,"scid":"01020304","dcil":8,)j"
       R"j("dcid":"a1a2a3a4a5a6a7a8","token":{"data":"77"}})j"},
      {"undetermined type, version 0 omitted",
       [&] {
         // Version has no default initializer in the struct, but the braces still set it to zero,
         // so "version" is left out. The packet number is written as 0 because only Retry drops
         // it.
         packetHeader h{.PacketType = logging::PacketTypeNotDetermined};
         return headerJSON(h);
       },
       R"j({"packet_type":"","packet_number":0,"scil":0,"dcil":0})j"},
      {"long header key phase written when set",
       [&] {
         packetHeader h{.PacketType = logging::PacketTypeHandshake,
                        .KeyPhaseBit = protocol::KeyPhaseOne,
                        .Version = protocol::Version1};
         return headerJSON(h);
       },
       R"j({"packet_type":"handshake","packet_number":0,"version":"1","scil":0,"dcil":0,"key_phase_bit":"1"})j"},
      {"short header",
       [&] {
         // Short headers write the destination ID without a "dcil", and the packet number's length
         // of 2 is dropped by transformShortHeader.
         return headerJSON(transformShortHeader({.DestConnectionID = ParseConnectionID(dcid),
                                                 .PacketNumber = 1000,
                                                 .PacketNumberLen = 2,
                                                 .KeyPhase = protocol::KeyPhaseZero}));
       },
       R"j({"packet_type":"1RTT","dcid":"a1a2a3a4a5a6a7a8","packet_number":1000,"key_phase_bit":"0"})j"},
      {"short header, empty ID, key phase undefined",
       [&] { return headerJSON(transformShortHeader({.PacketNumber = 3})); },
       R"j({"packet_type":"1RTT","packet_number":3,"key_phase_bit":"undefined"})j"},
      {"Version Negotiation with an empty ID",
       [&] {
         // Both IDs are spans here, and scid is passed as the destination. In the expected text,
         // "(empty)" has a parenthesis followed by a quote, which would close a raw string that
         // had no j delimiter.
         return headerJSON(
             packetHeaderVersionNegotiation{.SrcConnectionID = {}, .DestConnectionID = scid});
       },
       R"j({"packet_type":"version_negotiation","scil":0,"scid":"(empty)","dcil":4,"dcid":"01020304"})j"},
      {"with type",
       [&] { return headerJSON(packetHeaderWithType{.PacketType = logging::PacketType0RTT}); },
       R"j({"packet_type":"0RTT"})j"},
      {"with type and packet number",
       [&] {
         return headerJSON(
             packetHeaderWithTypeAndPacketNumber{.PacketType = "1RTT", .PacketNumber = 9});
       },
       R"j({"packet_type":"1RTT","packet_number":9})j"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure reported in this iteration.
    SCOPED_TRACE(c.name);
    std::string got = c.encode();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(platform::json::CheckJSON(got), "");
  }
}

// The header keeps no pointer into the caller's token once the object is written: the record
// is written during the call, so the caller may reuse the buffer afterwards.
TEST(PacketHeaderTest, TokenIsReadDuringTheCall) {
  wire::ExtendedHeader h;
  h.Header.Type = protocol::PacketTypeInitial;
  h.Header.Version = protocol::Version1;
  h.Header.Token = {0x01};
  std::string got = headerJSON(transformLongHeader(h));
  // Growing the token from 1 byte to 1000 overwrites or frees the old storage; got was finished
  // before, so it must still show 01.
  h.Header.Token.assign(1000, 0xee);
  // Looks only for the token member, since the table above checks whole objects; the full text is
  // printed on failure.
  EXPECT_NE(got.find(R"j("token":{"data":"01"})j"), std::string::npos) << got;
}

}  // namespace
}  // namespace quic::qlog
