/*
 * Feeds the frame parser valid, truncated, forbidden and malformed payloads and checks the frame,
 * the byte count or the exact transport error. A table of sample frames is written with
 * AppendFrame and read back at every encryption level, then cut at every length. Other tests use
 * hand-written bytes for cases that the writer would not produce. Several tests compare the stream
 * frame pool's Gets and Puts before and after, so pooled frames must not be alive across those
 * readings unless the test accounts for them.
 */
#include "internal/wire/frame_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "quicvarint/varint.h"

namespace quic::wire {
namespace {

using Bytes = std::vector<uint8_t>;
using protocol::Encryption0RTT;
using protocol::Encryption1RTT;
using protocol::EncryptionHandshake;
using protocol::EncryptionInitial;
using protocol::EncryptionLevel;
constexpr protocol::VersionNumber v1 = protocol::Version1;
// Tests loop over this list to check refusals too, not just the levels where a frame is allowed.
constexpr EncryptionLevel allLevels[] = {EncryptionInitial, EncryptionHandshake, Encryption0RTT,
                                         Encryption1RTT};

// Besides writing the frame, checks that FrameLength predicts the written size. Each test that
// serializes a frame thereby checks that the two agree.
Bytes serialize(const Frame& f) {
  Bytes b;
  EXPECT_FALSE(AppendFrame(b, f, v1));
  EXPECT_EQ(FrameLength(f, v1), protocol::ByteCount(b.size()));
  return b;
}

// Records compare by value; handles by what they point to.
bool sameFrame(const Frame& a, const Frame& b) {
  // Must come first: std::get below would throw if b held another alternative.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, AckFrame*>) {
          // The parsed ACK lives in the parser and the original elsewhere, so comparing the
          // pointers would always fail.
          return *x == *y;
        } else if constexpr (std::is_same_v<T, StreamFramePtr>) {
          // Leaves out fromPool on purpose: the samples are allocated directly, while the parser
          // takes larger frames from the pool.
          return x->StreamID == y->StreamID && x->Offset == y->Offset && x->Data == y->Data &&
                 x->Fin == y->Fin && x->DataLenPresent == y->DataLenPresent;
        } else {
          return x == y;
        }
      },
      a);
}

// Allocates the record directly instead of calling GetStreamFrame, so building a sample does not
// raise the pool's Gets count and the counts reflect the parser's work.
StreamFramePtr streamFrame(int64_t id, int64_t offset, size_t len, bool fin, bool lenPresent) {
  StreamFramePtr f(new StreamFrame());
  f->StreamID = id;
  f->Offset = offset;
  f->Data.assign(len, 0xab);
  f->Fin = fin;
  f->DataLenPresent = lenPresent;
  return f;
}

// Gives null if the error is of another kind, which callers rule out with ASSERT_NE before reading
// its fields.
const qerr::TransportError* transportError(const Error& err) {
  return As<qerr::TransportError>(err);
}

// One sample of every frame type, with the levels at which the parser accepts it.
struct Sample {
  std::string name;
  // A factory rather than a stored frame: each call gives a STREAM sample a new record of its own.
  std::function<Frame()> make;
  // Levels missing here are expected to refuse the frame, so a wrong entry fails the round-trip
  // test in either direction.
  std::vector<EncryptionLevel> allowed;
};

std::vector<Sample> samples() {
  // Static because the frames returned by the factories only point to these records, which must
  // outlive this function. The delay of 800 µs is a multiple of 8, so it survives scaling by the
  // default exponent of 3 without rounding: 100 << 3.
  static AckFrame ack{
      .AckRanges = {{.Smallest = 90, .Largest = 100}, {.Smallest = 50, .Largest = 80}},
      .DelayTime = std::chrono::microseconds(800)};
  // A single one-packet range with three different ECN counts, so swapped counters would show up.
  static AckFrame ackECN{
      .AckRanges = {{.Smallest = 7, .Largest = 7}}, .ECT0 = 1, .ECT1 = 2, .ECNCE = 3};
  const std::vector<EncryptionLevel> all(std::begin(allLevels), std::end(allLevels));
  const std::vector<EncryptionLevel> early = {Encryption0RTT, Encryption1RTT};
  // Everything but 0-RTT, the set for ACK and CRYPTO.
  const std::vector<EncryptionLevel> handshakeAndShort = {EncryptionInitial, EncryptionHandshake,
                                                          Encryption1RTT};
  const std::vector<EncryptionLevel> shortOnly = {Encryption1RTT};
  protocol::StatelessResetToken token;
  // Every byte differs, so a shifted or reordered token would not compare equal.
  for (size_t i = 0; i < token.size(); i++)
    token[i] = uint8_t(i);
  uint8_t cid[] = {1, 2, 3, 4, 5, 6, 7, 8};
  return {
      {"PING", [] { return Frame(PingFrame{}); }, all},
      {"ACK", [] { return Frame(&ack); }, handshakeAndShort},
      {"ACK_ECN", [] { return Frame(&ackECN); }, handshakeAndShort},
      {"RESET_STREAM",
       [] {
         return Frame(ResetStreamFrame{.StreamID = 4, .ErrorCode = 0x1234, .FinalSize = 1 << 20});
       },
       early},
      {"STOP_SENDING", [] { return Frame(StopSendingFrame{.StreamID = 3, .ErrorCode = 7}); },
       early},
      {"CRYPTO", [] { return Frame(CryptoFrame{.Offset = 1000, .Data = Bytes(300, 0x16)}); },
       handshakeAndShort},
      {"NEW_TOKEN",
       [] {
         return Frame(NewTokenFrame{.Token = {1, 2, 3}});
       },
       shortOnly},
      {"STREAM_small", [] { return Frame(streamFrame(8, 0, 10, false, true)); }, early},
      {"STREAM_pooled_fin", [] { return Frame(streamFrame(9, 1 << 16, 1200, true, true)); }, early},
      {"STREAM_fin_only", [] { return Frame(streamFrame(2, 77, 0, true, true)); }, early},
      {"MAX_DATA", [] { return Frame(MaxDataFrame{.MaximumData = 1 << 30}); }, early},
      {"MAX_STREAM_DATA",
       [] { return Frame(MaxStreamDataFrame{.StreamID = 6, .MaximumStreamData = 12345}); }, early},
      {"MAX_STREAMS_bidi",
       [] { return Frame(MaxStreamsFrame{.Type = protocol::StreamTypeBidi, .MaxStreamNum = 100}); },
       early},
      {"MAX_STREAMS_uni",
       [] {
         // The highest stream count still accepted; the failure table below tries 2^60 + 1.
         return Frame(MaxStreamsFrame{.Type = protocol::StreamTypeUni,
                                      .MaxStreamNum = protocol::MaxStreamCount});
       },
       early},
      {"DATA_BLOCKED", [] { return Frame(DataBlockedFrame{.MaximumData = 99}); }, early},
      {"STREAM_DATA_BLOCKED",
       [] { return Frame(StreamDataBlockedFrame{.StreamID = 10, .MaximumStreamData = 5}); }, early},
      {"STREAMS_BLOCKED_bidi",
       [] {
         // A limit of 3 here and of 0 in the next sample, since a peer that may open no stream at
         // all can be blocked too.
         return Frame(StreamsBlockedFrame{.Type = protocol::StreamTypeBidi, .StreamLimit = 3});
       },
       early},
      {"STREAMS_BLOCKED_uni",
       [] { return Frame(StreamsBlockedFrame{.Type = protocol::StreamTypeUni, .StreamLimit = 0}); },
       early},
      {"NEW_CONNECTION_ID",
       [=] {
         // The capture copies cid and token, as both locals are gone by the time the factory runs.
         // RetirePriorTo equals SequenceNumber, the largest value that the parser accepts.
         return Frame(NewConnectionIDFrame{.SequenceNumber = 5,
                                           .RetirePriorTo = 5,
                                           .ConnectionID = protocol::ParseConnectionID(cid),
                                           .StatelessResetToken = token});
       },
       early},
      {"RETIRE_CONNECTION_ID",
       [] { return Frame(RetireConnectionIDFrame{.SequenceNumber = 1000}); }, shortOnly},
      {"PATH_CHALLENGE",
       [] {
         return Frame(PathChallengeFrame{.Data = {1, 2, 3, 4, 5, 6, 7, 8}});
       },
       early},
      {"PATH_RESPONSE",
       [] {
         return Frame(PathResponseFrame{.Data = {8, 7, 6, 5, 4, 3, 2, 1}});
       },
       shortOnly},
      {"CONNECTION_CLOSE_transport",
       [] {
         // FrameType is set because only the transport form carries it; the application sample
         // leaves it at its default so that the round trip compares equal.
         return Frame(ConnectionCloseFrame{
             .ErrorCode = 0x7, .FrameType = 0x8, .ReasonPhrase = "stream data overflows"});
       },
       all},
      {"CONNECTION_CLOSE_application",
       [] { return Frame(ConnectionCloseFrame{.IsApplicationError = true, .ErrorCode = 0x100}); },
       all},
      {"HANDSHAKE_DONE", [] { return Frame(HandshakeDoneFrame{}); }, early},
      {"DATAGRAM_len",
       [] {
         // This form has a length field. The next sample has none, so its data runs to the end of
         // the payload.
         return Frame(DatagramFrame{.DataLenPresent = true, .Data = {1, 2}});
       },
       early},
      {"DATAGRAM_rest", [] { return Frame(DatagramFrame{.Data = Bytes(50, 9)}); }, early},
  };
}

bool contains(const std::vector<EncryptionLevel>& levels, EncryptionLevel l) {
  return std::find(levels.begin(), levels.end(), l) != levels.end();
}

TEST(FrameParser, EveryFrameRoundTripsWhereAllowedAndIsRefusedElsewhere) {
  // The counters belong to the whole process, so only differences between two readings mean
  // anything.
  const auto before = GetStreamFramePoolStats();
  for (const auto& s : samples()) {
    Frame orig = s.make();
    const Bytes b = serialize(orig);
    // The first byte is the whole type here, because all the sample types are below 0x40 and take
    // a one-byte varint.
    const uint8_t typ = b[0];
    for (EncryptionLevel level : allLevels) {
      SCOPED_TRACE(s.name + " at " + String(level));
      frameParser p(true);
      // Needed for the 1-RTT case: with the initial exponent of 0 the ACK sample's wire value of
      // 100 would be read as 100 µs instead of 800 µs.
      p.SetAckDelayExponent(protocol::AckDelayExponent);
      auto res = p.ParseNext(b, level, v1);
      // Acceptance means that the whole buffer is consumed and that the frame equals the original,
      // both as a record and when written again.
      if (contains(s.allowed, level)) {
        ASSERT_TRUE(res.ok()) << res.error().message();
        EXPECT_EQ(res->Consumed, b.size());
        ASSERT_TRUE(res->Frame.has_value());
        EXPECT_TRUE(sameFrame(*res->Frame, orig));
        // The frame written again gives the same bytes.
        EXPECT_EQ(serialize(*res->Frame), b);
      } else {
        ASSERT_FALSE(res.ok());
        const auto* te = transportError(res.error());
        ASSERT_NE(te, nullptr);
        EXPECT_EQ(te->ErrorCode, qerr::FrameEncodingError);
        EXPECT_EQ(te->FrameType, typ);
        // Looks only for the end of the message, as the sample names differ from the record names
        // that the parser prints. The failure table checks full messages.
        EXPECT_NE(te->ErrorMessage.find(" not allowed at encryption level " + String(level)),
                  std::string::npos)
            << te->ErrorMessage;
      }
    }
  }
  // Every STREAM frame taken from the pool, accepted or refused, went back.
  const auto after = GetStreamFramePoolStats();
  // Orig and res are destroyed inside the loops, so no pooled frame is still out when the counts
  // are compared.
  EXPECT_EQ(after.Gets - before.Gets, after.Puts - before.Puts);
  // Keeps the check above from passing on 0 == 0: the 1200-byte STREAM sample must really have
  // used the pool.
  EXPECT_GT(after.Gets, before.Gets);
}

// Cuts each sample at every possible length. The pool counts are compared as well, since a STREAM
// frame may already have been taken from the pool when its data turns out to be short.
TEST(FrameParser, TruncatedFramesFailWithTheirFrameType) {
  const auto before = GetStreamFramePoolStats();
  for (const auto& s : samples()) {
    Frame orig = s.make();
    const Bytes b = serialize(orig);
    // Frames whose last field runs to the end of the packet stay valid when cut.
    if (auto* sf = std::get_if<StreamFramePtr>(&orig); sf && !(*sf)->DataLenPresent) continue;
    // A DATAGRAM without a length field is the same case as the STREAM frame above.
    if (auto* df = std::get_if<DatagramFrame>(&orig); df && !df->DataLenPresent) continue;
    // Starts at 1 because an empty payload is valid and yields no frame. One-byte frames such as
    // PING have nothing to cut and skip the loop.
    for (size_t n = 1; n < b.size(); n++) {
      SCOPED_TRACE(s.name + " cut to " + std::to_string(n));
      frameParser p(true);
      // At 1-RTT every frame type is allowed, so a failure here comes from reading the frame and
      // not from the level check.
      auto res = p.ParseNext(std::span(b.data(), n), Encryption1RTT, v1);
      ASSERT_FALSE(res.ok());
      const auto* te = transportError(res.error());
      ASSERT_NE(te, nullptr);
      EXPECT_EQ(te->ErrorCode, qerr::FrameEncodingError);
      // The type byte is always kept, so the error can name it even if nothing follows.
      EXPECT_EQ(te->FrameType, b[0]);
    }
  }
  const auto after = GetStreamFramePoolStats();
  EXPECT_EQ(after.Gets - before.Gets, after.Puts - before.Puts);
}

TEST(FrameParser, PaddingAndEndOfPayload) {
  struct Case {
    const char* name;
    Bytes payload;
    // Counts the PADDING before the frame but not the bytes after it: for 0, 0, 0x01, 0, 0 it is
    // 3, and the last two zeros are left for the next call.
    size_t consumed;
    bool frame;
  };
  // The bytes 0x40, 0x00 are the value 0 written as a two-byte varint. They miss the fast path for
  // zero bytes and go through the varint reader, and the PING behind them must still be found.
  const Case cases[] = {
      {"empty", {}, 0, false},
      {"five padding bytes", {0, 0, 0, 0, 0}, 5, false},
      {"padding then PING", {0, 0, 0x01, 0, 0}, 3, true},
      {"two-byte PADDING encoding", {0x40, 0x00, 0x01}, 3, true},
      {"PING first", {0x01, 0x01}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frameParser p(false);
    auto res = p.ParseNext(c.payload, EncryptionInitial, v1);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->Consumed, c.consumed);
    // A payload with no frame is a success with an empty optional, not an error.
    EXPECT_EQ(res->Frame.has_value(), c.frame);
    if (c.frame) {
      EXPECT_TRUE(std::holds_alternative<PingFrame>(*res->Frame));
    }
  }
}

// A payload built from varints and raw bytes.
Bytes payload(std::initializer_list<uint64_t> varints, const Bytes& tail = {}) {
  Bytes b;
  for (uint64_t v : varints)
    quicvarint::Append(b, v);
  // The tail is added byte for byte. Values above 63, such as the 0xee of a token, would take two
  // bytes if they were written as varints.
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(FrameParser, ReaderFailures) {
  struct Case {
    const char* name;
    Bytes payload;
    EncryptionLevel level;
    // The type expected in the error: 0 if the type itself is cut short, otherwise the decoded
    // value, which can be larger than a byte.
    uint64_t frameType;
    // Compared in full, so rewording a reader's message means changing this table.
    std::string message;
    bool datagrams = false;
  };
  // A complete reset token, so that the empty connection ID is the only thing wrong in the case
  // that uses it.
  const Bytes token16(16, 0xee);
  // The first byte of a varint holds the size in its top two bits. 0x40 alone announces two bytes
  // and fails, while 0x41, 0x08 is (1 << 8) + 8 = 0x108, whose low byte looks like a STREAM type.
  // The NEW_CONNECTION_ID cases have one fault each: 20 tail bytes are a 4-byte ID plus a 16-byte
  // token, 37 are a 21-byte ID plus the token, and the short token has 15 bytes left after its
  // 1-byte ID.
  const Case cases[] = {
      {"type cut short", {0x40}, Encryption1RTT, 0, "EOF"},
      {"unknown type", {0x20}, Encryption1RTT, 0x20, "unknown frame type"},
      {"DATAGRAM without support", {0x30, 1, 2}, Encryption1RTT, 0x30, "unknown frame type"},
      {"type 0x108 is not STREAM", {0x41, 0x08, 0, 1}, Encryption1RTT, 0x108, "unknown frame type"},
      {"type 0x10f is not STREAM",
       {0x41, 0x0f, 0, 0, 1},
       Encryption1RTT,
       0x10f,
       "unknown frame type"},
      {"DATAGRAM length without support", {0x31, 0}, Encryption1RTT, 0x31, "unknown frame type"},
      {"HANDSHAKE_DONE in Handshake",
       {0x1e},
       EncryptionHandshake,
       0x1e,
       "HandshakeDoneFrame not allowed at encryption level Handshake"},
      {"STREAM in Initial",
       {0x08, 0, 1},
       EncryptionInitial,
       0x08,
       "StreamFrame not allowed at encryption level Initial"},
      {"NEW_TOKEN in 0-RTT",
       {0x07, 1, 1},
       Encryption0RTT,
       0x07,
       "NewTokenFrame not allowed at encryption level 0-RTT"},
      {"RETIRE_CONNECTION_ID in 0-RTT",
       {0x19, 0},
       Encryption0RTT,
       0x19,
       "RetireConnectionIDFrame not allowed at encryption level 0-RTT"},
      {"empty NEW_TOKEN", {0x07, 0}, Encryption1RTT, 0x07, "token must not be empty"},
      {"NEW_TOKEN longer than the packet", {0x07, 5, 1, 2}, Encryption1RTT, 0x07, "EOF"},
      {"MAX_STREAMS above 2^60", payload({0x12, (uint64_t(1) << 60) + 1}), Encryption1RTT, 0x12,
       "1152921504606846977 exceeds the maximum stream count"},
      {"STREAMS_BLOCKED above 2^60", payload({0x17, (uint64_t(1) << 60) + 1}), Encryption1RTT, 0x17,
       "1152921504606846977 exceeds the maximum stream count"},
      {"NEW_CONNECTION_ID retire prior to above sequence", payload({0x18, 1, 2, 4}, Bytes(20, 1)),
       Encryption1RTT, 0x18, "Retire Prior To value (2) larger than Sequence Number (1)"},
      {"NEW_CONNECTION_ID of 21 bytes", payload({0x18, 1, 0, 21}, Bytes(37, 1)), Encryption1RTT,
       0x18, "invalid Connection ID length"},
      {"NEW_CONNECTION_ID of 0 bytes", payload({0x18, 1, 0, 0}, token16), Encryption1RTT, 0x18,
       "connection ID must not be empty"},
      {"NEW_CONNECTION_ID with a short token", payload({0x18, 1, 0, 1, 9}, Bytes(15, 1)),
       Encryption1RTT, 0x18, "EOF"},
      {"PATH_CHALLENGE of 7 bytes", payload({0x1a}, Bytes(7, 1)), Encryption1RTT, 0x1a, "EOF"},
      {"CONNECTION_CLOSE reason longer than the packet",
       {0x1c, 0, 0, 4, 'a', 'b'},
       Encryption1RTT,
       0x1c,
       "EOF"},
      {"DATAGRAM longer than the packet", {0x31, 3, 1, 2}, Encryption1RTT, 0x31, "EOF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Off unless a case asks for it, which makes 0x30 and 0x31 unknown types in two cases and lets
    // the last one reach the DATAGRAM reader.
    frameParser p(c.datagrams);
    auto res = p.ParseNext(c.payload, c.level, v1);
    ASSERT_FALSE(res.ok());
    const auto* te = transportError(res.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->ErrorCode, qerr::FrameEncodingError);
    EXPECT_EQ(te->FrameType, c.frameType);
    EXPECT_EQ(te->ErrorMessage, c.message);
    // The error was found on this side, not reported by the peer.
    EXPECT_FALSE(te->Remote);
  }
}

// Checks the text of the whole error, where the table above looks at its separate fields. The
// prefix with the code, the side and the frame type is added around the parser's message.
TEST(FrameParser, ErrorTextNamesCodeFrameTypeAndReason) {
  frameParser p(false);
  const Bytes b = {0x1e};
  auto res = p.ParseNext(b, EncryptionHandshake, v1);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(),
            "FRAME_ENCODING_ERROR (local) (frame type: 0x1e): HandshakeDoneFrame not allowed at "
            "encryption level Handshake");
}

TEST(FrameParser, AckDelayExponentAppliesTo1RTTOnly) {
  frameParser p(false);
  // Differs from the default of 3, so the two exponents cannot be mistaken for each other in the
  // results.
  p.SetAckDelayExponent(10);
  // An ACK with largest 1000, raw delay 100, no further ranges and a first range of length 0. The
  // raw delay stays the same; only the exponent changes how it is read.
  const Bytes ack = payload({0x02, 1000, 100, 0, 0});
  struct Case {
    EncryptionLevel level;
    std::chrono::nanoseconds delay;
  };
  // Exponent 3 gives 100 << 3 = 800 µs and exponent 10 gives 100 << 10 = 102400 µs. 0-RTT has no
  // entry because ACK frames are refused there.
  const Case cases[] = {
      {EncryptionInitial, std::chrono::microseconds(800)},
      {EncryptionHandshake, std::chrono::microseconds(800)},
      {Encryption1RTT, std::chrono::microseconds(100 << 10)},
  };
  for (const auto& c : cases) {
    // The same parser serves all levels, so the exponent has to be chosen anew for each call.
    auto res = p.ParseNext(ack, c.level, v1);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(std::get<AckFrame*>(*res->Frame)->DelayTime, c.delay) << String(c.level);
  }
  // Before the peer's exponent is known, 1-RTT ACK delays are taken unscaled.
  frameParser fresh(false);
  auto res = fresh.ParseNext(ack, Encryption1RTT, v1);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(std::get<AckFrame*>(*res->Frame)->DelayTime, std::chrono::microseconds(100));
}

TEST(FrameParser, ReusesItsAckRecord) {
  frameParser p(false);
  // The fields after the type are largest 100, delay 0, one further range, first length 0, gap 5
  // and length 3. The second range ends at 100 - 5 - 2 = 93 and starts at 93 - 3 = 90.
  const Bytes first = payload({0x02, 100, 0, 1, 0, 5, 3});  // [100], [90, 93]
  const Bytes second = payload({0x02, 7, 0, 0, 2});         // [5, 7]
  auto a = p.ParseNext(first, Encryption1RTT, v1);
  ASSERT_TRUE(a.ok());
  AckFrame* ack = std::get<AckFrame*>(*a->Frame);
  // Has to be checked before the second parse, which overwrites the record behind this pointer.
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{.Smallest = 100, .Largest = 100},
                                                   {.Smallest = 90, .Largest = 93}}));
  auto b = p.ParseNext(second, Encryption1RTT, v1);
  ASSERT_TRUE(b.ok());
  // The same address shows that no new record was made, and the next check shows that the two old
  // ranges were cleared rather than added to.
  EXPECT_EQ(std::get<AckFrame*>(*b->Frame), ack);
  EXPECT_EQ(ack->AckRanges, (std::vector<AckRange>{{.Smallest = 5, .Largest = 7}}));
}

// Parses a packet full of frames that carry data, overwrites the packet and compares again. ACK is
// left out, as its record belongs to the parser.
TEST(FrameParser, FramesKeepNoReferenceToThePacket) {
  Bytes packet;
  std::vector<Frame> frames;
  frames.emplace_back(CryptoFrame{.Offset = 0, .Data = {1, 2, 3}});
  frames.emplace_back(NewTokenFrame{.Token = {4, 5}});
  frames.emplace_back(ConnectionCloseFrame{.ReasonPhrase = "bye"});
  frames.emplace_back(DatagramFrame{.DataLenPresent = true, .Data = {6}});
  // At 200 bytes this one is read into a pooled record, while the 20-byte frame after it is not,
  // so both ways of storing data are covered.
  frames.emplace_back(streamFrame(0, 0, 200, false, true));
  // Has no length field and must therefore stay last: its data runs to the end of the packet and
  // would swallow any frame behind it.
  frames.emplace_back(streamFrame(4, 0, 20, false, false));
  for (const auto& f : frames)
    ASSERT_FALSE(AppendFrame(packet, f, v1));

  frameParser p(true);
  std::vector<Frame> parsed;
  for (size_t pos = 0;;) {
    auto res = p.ParseNext(std::span(packet).subspan(pos), Encryption1RTT, v1);
    ASSERT_TRUE(res.ok()) << res.error().message();
    if (!res->Frame) break;
    // Consumed is relative to the span passed in, so it is added to pos. At the end the span is
    // empty and the parser returns no frame.
    pos += res->Consumed;
    parsed.push_back(std::move(*res->Frame));
  }
  ASSERT_EQ(parsed.size(), frames.size());
  // Any frame that still pointed into the packet would now read 0xff and fail the comparison.
  std::fill(packet.begin(), packet.end(), 0xff);
  for (size_t i = 0; i < frames.size(); i++)
    EXPECT_TRUE(sameFrame(parsed[i], frames[i])) << i;
}

TEST(FrameParser, ParsedStreamFramesUseThePoolFrom128Bytes) {
  struct Case {
    size_t len;
    bool pooled;
  };
  // 127 and 128 sit on either side of the limit, so a limit that is off by one fails.
  for (const Case& c : {Case{127, false}, Case{128, true}, Case{1452, true}}) {
    SCOPED_TRACE(c.len);
    Frame orig = streamFrame(0, 0, c.len, false, true);
    frameParser p(false);
    const auto before = GetStreamFramePoolStats();
    {
      // The serialized bytes are a temporary that is gone after this statement; the checks below
      // rely on the frame owning its data. The inner scope destroys res before Puts is read.
      auto res = p.ParseNext(serialize(orig), Encryption1RTT, v1);
      ASSERT_TRUE(res.ok()) << res.error().message();
      const auto& f = std::get<StreamFramePtr>(*res->Frame);
      EXPECT_EQ(f->fromPool, c.pooled);
      // A pooled record keeps a buffer for a full packet whatever the data size, while a small
      // frame gets just what it needs.
      EXPECT_EQ(f->Data.capacity(), c.pooled ? size_t(protocol::MaxPacketBufferSize) : c.len);
      EXPECT_EQ(GetStreamFramePoolStats().Gets - before.Gets, c.pooled ? 1u : 0u);
    }
    // Dropping the parsed frame gave it back.
    EXPECT_EQ(GetStreamFramePoolStats().Puts - before.Puts, c.pooled ? 1u : 0u);
  }
}

// The frame is well formed and long enough for the pool, so it is read completely and only then
// refused for its level.
TEST(FrameParser, RefusedPooledStreamFrameGoesBackAtOnce) {
  Frame orig = streamFrame(0, 0, 500, false, true);
  const Bytes b = serialize(orig);
  frameParser p(false);
  const auto before = GetStreamFramePoolStats();
  auto res = p.ParseNext(b, EncryptionHandshake, v1);
  ASSERT_FALSE(res.ok());
  // Read while res is still alive, so the frame must have gone back inside ParseNext and not when
  // the result is destroyed.
  const auto after = GetStreamFramePoolStats();
  EXPECT_EQ(after.Gets - before.Gets, 1u);
  EXPECT_EQ(after.Puts - before.Puts, 1u);
}

// Checks the bytes themselves, since a round trip alone would not notice if writer and reader
// shared the same mistake.
TEST(FrameParser, ConnectionCloseWireForms) {
  Bytes b;
  const ConnectionCloseFrame transport{.ErrorCode = 0x1, .FrameType = 0x08, .ReasonPhrase = "no"};
  ASSERT_FALSE(transport.Append(b, v1));
  // Type, error code, frame type, reason length 2 and the two letters.
  EXPECT_EQ(b, (Bytes{0x1c, 0x01, 0x08, 0x02, 'n', 'o'}));
  b.clear();
  // FrameType is set here only to show that the application form does not write it. The last byte
  // expected below is the length of the empty reason.
  const ConnectionCloseFrame app{.IsApplicationError = true, .ErrorCode = 0x1, .FrameType = 0x08};
  ASSERT_FALSE(app.Append(b, v1));
  EXPECT_EQ(b, (Bytes{0x1d, 0x01, 0x00}));  // no frame type field
}

TEST(FrameParser, NonMinimalEncodingsAreAccepted) {
  // MAX_DATA with a two-byte type and an eight-byte value.
  const Bytes b = {0x40, 0x10, 0xc0, 0, 0, 0, 0, 0, 0, 0x2a};
  frameParser p(false);
  auto res = p.ParseNext(b, Encryption1RTT, v1);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->Consumed, b.size());
  EXPECT_EQ(std::get<MaxDataFrame>(*res->Frame).MaximumData, 42);
}

}  // namespace
}  // namespace quic::wire
