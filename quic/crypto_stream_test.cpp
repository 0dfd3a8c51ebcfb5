/*
 * Exercises the crypto stream in both directions, then the manager that sits above one stream per
 * encryption level. Patterned bytes whose value depends on their stream offset go in as frames,
 * and the tests compare what comes out, so lost, repeated or shifted data shows up as a mismatch.
 * The receive tests feed frames and then drain the stream, because draining moves the read
 * position that the later limits and duplicate checks depend on. The manager tests put a recording
 * handler behind three streams and look at which data reached it, at which level and in how many
 * pieces.
 */
#include "quic/crypto_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "quic/crypto_stream_manager.h"

namespace quic {
namespace {

using protocol::ByteCount;

// Stream bytes: byte i is i mod 251, so misplaced data shows.
std::vector<uint8_t> bytesAt(ByteCount from, ByteCount to) {
  std::vector<uint8_t> b;
  // Because 251 is not a power of two, the pattern does not repeat at such boundaries: byte 256
  // has the value 5, not 0.
  for (ByteCount i = from; i < to; i++)
    b.push_back(uint8_t(i % 251));
  return b;
}

// The content is derived from the offset, so overlapping frames built here always agree on the
// bytes they share.
wire::CryptoFrame frameAt(ByteCount from, ByteCount to) {
  return {.Offset = from, .Data = bytesAt(from, to)};
}

// A TLS handshake message of bodyLen bytes: type, 24-bit length, body.
std::vector<uint8_t> tlsMessage(uint8_t type, size_t bodyLen) {
  // The length goes in big-endian and excludes these four bytes: a 300-byte body gives 4, 0, 1, 44
  // and a message of 304 bytes.
  std::vector<uint8_t> m = {type, uint8_t(bodyLen >> 16), uint8_t(bodyLen >> 8), uint8_t(bodyLen)};
  for (size_t i = 0; i < bodyLen; i++)
    m.push_back(uint8_t(i));
  return m;
}

// Null when err holds no TransportError, so callers assert on the pointer before reading its
// fields.
const qerr::TransportError* transportError(const Error& err) {
  return As<qerr::TransportError>(err);
}

// Every piece of data handed out, in order.
std::vector<std::vector<uint8_t>> drain(cryptoStream& s) {
  std::vector<std::vector<uint8_t>> out;
  // Stops at the first empty result. This consumes the data, so a second call returns only what
  // became readable since.
  while (auto d = s.GetCryptoData())
    out.push_back(std::move(*d));
  return out;
}

TEST(CryptoStream, ReassemblesOutOfOrderAndDuplicateData) {
  cryptoStreamImpl s(false);
  // An Error tests true when it is set, so ASSERT_FALSE here means the frame was accepted.
  ASSERT_FALSE(s.HandleCryptoFrame(frameAt(10, 20)));
  EXPECT_TRUE(drain(s).empty()) << "data behind a gap is held back";
  ASSERT_FALSE(s.HandleCryptoFrame(frameAt(10, 20)));  // duplicate
  ASSERT_FALSE(s.HandleCryptoFrame(frameAt(0, 10)));
  EXPECT_THAT(drain(s), testing::ElementsAre(bytesAt(0, 20))) << "one piece once the gap closed";
  ASSERT_FALSE(s.HandleCryptoFrame(frameAt(5, 15)));  // old data again
  EXPECT_TRUE(drain(s).empty());
  // Bytes up to 20 were already read, so 15 to 19 are cut off and the piece starts at 20.
  ASSERT_FALSE(s.HandleCryptoFrame(frameAt(15, 30)));  // overlaps: only the new part comes out
  EXPECT_THAT(drain(s), testing::ElementsAre(bytesAt(20, 30)));
}

// With true passed to the constructor, the stream hands out whole TLS messages instead of whatever
// bytes are contiguous.
TEST(CryptoStream, CompleteMessageMode) {
  cryptoStreamImpl s(true);
  auto ticket = tlsMessage(4, 300);
  // These 100 bytes include the header, which announces 304 in total, so the stream can tell that
  // 204 are still to come.
  ASSERT_FALSE(s.HandleCryptoFrame({.Offset = 0, .Data = {ticket.begin(), ticket.begin() + 100}}));
  EXPECT_TRUE(drain(s).empty()) << "a message split over two frames waits for the second";
  ASSERT_FALSE(s.HandleCryptoFrame({.Offset = 100, .Data = {ticket.begin() + 100, ticket.end()}}));
  EXPECT_THAT(drain(s), testing::ElementsAre(ticket));

  // The second message has no body: its four header bytes alone must count as complete.
  auto a = tlsMessage(4, 10), b = tlsMessage(4, 0);
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  // Offsets run on across messages, so this frame starts at 304, where the ticket ended.
  ASSERT_FALSE(s.HandleCryptoFrame({.Offset = ByteCount(ticket.size()), .Data = both}));
  EXPECT_THAT(drain(s), testing::ElementsAre(a, b)) << "two messages in one frame come out apart";
}

// The limit applies to a frame's end offset, measured from the read position, not to the number of
// bytes held: the frame from 16000 to 16385 carries just 385 bytes and is still refused.
TEST(CryptoStream, BufferedDataLimit) {
  struct Case {
    const char* name;
    bool completeMsg;
    std::vector<std::pair<ByteCount, ByteCount>> accepted;  // frames [from, to), read after each
    std::pair<ByteCount, ByteCount> last;
    std::string wantErr;  // empty: accepted
  };
  const Case cases[] = {
      {"ends exactly at the limit", false, {}, {16000, 16384}, ""},
      {"one byte beyond",
       false,
       {},
       {16000, 16385},
       "received invalid offset 16385 on crypto stream, maximum allowed 16384"},
      // A compliant peer's large certificate chain: everything read is no longer buffered.
      {"40 KiB read in order", false, {{0, 16000}, {16000, 32000}}, {32000, 40000}, ""},
      {"beyond the limit behind read data",
       false,
       {{0, 10000}},
       {20000, 26385},
       "received invalid offset 26385 on crypto stream, maximum allowed 26384"},
      // An incomplete message is buffered too: a peer cannot make one grow without bound.
      {"an incomplete 20000-byte message",
       true,
       {{0, 16000}},
       {16000, 16385},
       "received invalid offset 16385 on crypto stream, maximum allowed 16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cryptoStreamImpl s(c.completeMsg);
    // 20004 bytes with its header, so the ranges used in message mode stay inside it and never
    // complete it.
    auto msg = tlsMessage(4, 20000);
    auto frame = [&](ByteCount from, ByteCount to) {
      if (!c.completeMsg) return frameAt(from, to);
      return wire::CryptoFrame{.Offset = from, .Data = {msg.begin() + from, msg.begin() + to}};
    };
    for (auto [from, to] : c.accepted) {
      ASSERT_FALSE(s.HandleCryptoFrame(frame(from, to)));
      // In plain mode this advances the read position, and the limit with it: after 10000 bytes it
      // is 10000 + 16384 = 26384. In message mode nothing comes out of the incomplete message, so
      // the limit stays at 16384.
      drain(s);
    }
    Error err = s.HandleCryptoFrame(frame(c.last.first, c.last.second));
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    const auto* te = transportError(err);
    ASSERT_NE(te, nullptr) << err.message();
    EXPECT_EQ(te->ErrorCode, qerr::CryptoBufferExceeded);
    EXPECT_EQ(te->ErrorMessage, c.wantErr);
  }
}

TEST(CryptoStream, RefusesFramesEndingBeyondTheLargestOffset) {
  cryptoStreamImpl s(false);
  Error err = s.HandleCryptoFrame({.Offset = protocol::MaxByteCount - 5, .Data = bytesAt(0, 10)});
  const auto* te = transportError(err);
  ASSERT_NE(te, nullptr) << err.message();
  // The frame would end 5 past MaxByteCount. That is also far beyond the buffer limit, so the code
  // checked here shows that the offset range is tested first.
  EXPECT_EQ(te->ErrorCode, qerr::FrameEncodingError);
  EXPECT_EQ(te->FrameType, 0x06u);
}

TEST(CryptoStream, AfterFinish) {
  cryptoStreamImpl s(false);
  ASSERT_FALSE(s.HandleCryptoFrame(frameAt(0, 100)));
  drain(s);
  ASSERT_FALSE(s.Finish());
  EXPECT_FALSE(s.HandleCryptoFrame(frameAt(50, 100))) << "a retransmission is ignored";
  EXPECT_TRUE(drain(s).empty());
  // Starts in old data but ends one byte past the 100 received before Finish; that single new byte
  // makes it an error.
  Error err = s.HandleCryptoFrame(frameAt(50, 101));
  ASSERT_NE(transportError(err), nullptr) << err.message();
  EXPECT_EQ(transportError(err)->ErrorCode, qerr::ProtocolViolation);
  EXPECT_EQ(transportError(err)->ErrorMessage,
            "received crypto data after change of encryption level");
}

// Bytes 0 to 9 never arrive, so 10 to 19 can't be read and Finish has to report them.
TEST(CryptoStream, FinishWithDataBehindAGap) {
  cryptoStreamImpl s(false);
  ASSERT_FALSE(s.HandleCryptoFrame(frameAt(10, 20)));
  Error err = s.Finish();
  ASSERT_NE(transportError(err), nullptr) << err.message();
  EXPECT_EQ(transportError(err)->ErrorCode, qerr::ProtocolViolation);
  EXPECT_EQ(transportError(err)->ErrorMessage,
            "encryption level changed, but crypto stream has more data to read");
}

TEST(CryptoStream, PopCryptoFrame) {
  cryptoStreamImpl s(false);
  EXPECT_FALSE(s.HasData());
  auto data = bytesAt(0, 1000);
  EXPECT_EQ(s.Write(data).n, 1000u);
  EXPECT_TRUE(s.HasData());

  wire::CryptoFrame none = s.PopCryptoFrame(2);
  EXPECT_TRUE(none.Data.empty()) << "no room for the header";
  EXPECT_TRUE(s.HasData());

  wire::CryptoFrame first = s.PopCryptoFrame(600);
  EXPECT_EQ(first.Offset, 0);
  // The size passed in covers the whole frame, header included, so the data is shorter than 600
  // bytes.
  EXPECT_EQ(first.Length(protocol::Version1), 600);
  // Copied before the next Write, to have something independent to compare the popped frame with.
  const std::vector<uint8_t> firstData = first.Data;
  // More written data must not change a popped frame: it owns its bytes.
  s.Write(bytesAt(1000, 3000));
  EXPECT_EQ(first.Data, firstData);
  EXPECT_EQ(first.Data, bytesAt(0, ByteCount(firstData.size())));

  ByteCount next = ByteCount(firstData.size());
  // Each frame must start where the previous one ended, including across the boundary at 1000
  // between the two writes.
  while (s.HasData()) {
    wire::CryptoFrame f = s.PopCryptoFrame(1000);
    EXPECT_EQ(f.Offset, next);
    EXPECT_EQ(f.Data, bytesAt(next, next + ByteCount(f.Data.size())));
    next += ByteCount(f.Data.size());
  }
  EXPECT_EQ(next, 3000);
}

// Records the data handed to the crypto setup.
struct recordingHandler : cryptoDataHandler {
  std::vector<std::pair<std::vector<uint8_t>, protocol::EncryptionLevel>> calls;
  Error err;
  Error HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel level) override {
    // The span does not own its bytes, so they are copied to outlive the call.
    calls.emplace_back(std::vector<uint8_t>(data.begin(), data.end()), level);
    return err;
  }
  handshake::Event NextEvent() override { return {}; }
};

// Members are constructed in declaration order, so m has to stay below the handler and streams it
// is built from.
struct managerFixture {
  recordingHandler handler;
  cryptoStreamImpl initial{false}, handshake{false}, oneRTT{true};
  cryptoStreamManager m{handler, initial, handshake, oneRTT};
};

TEST(CryptoStreamManager, RoutesByLevel) {
  managerFixture f;
  ASSERT_FALSE(f.m.HandleCryptoFrame(frameAt(0, 10), protocol::EncryptionInitial));
  // Held behind the gap, so the handler is not called; the next frame closes it and yields one
  // call with all 8 bytes. Four accepted frames therefore make three calls.
  ASSERT_FALSE(f.m.HandleCryptoFrame(frameAt(5, 8), protocol::EncryptionHandshake));
  ASSERT_FALSE(f.m.HandleCryptoFrame(frameAt(0, 5), protocol::EncryptionHandshake));
  auto ticket = tlsMessage(4, 20);
  ASSERT_FALSE(f.m.HandleCryptoFrame({.Offset = 0, .Data = ticket}, protocol::Encryption1RTT));
  ASSERT_EQ(f.handler.calls.size(), 3u);
  EXPECT_EQ(f.handler.calls[0], std::make_pair(bytesAt(0, 10), protocol::EncryptionInitial));
  EXPECT_EQ(f.handler.calls[1], std::make_pair(bytesAt(0, 8), protocol::EncryptionHandshake));
  EXPECT_EQ(f.handler.calls[2], std::make_pair(ticket, protocol::Encryption1RTT));

  Error err = f.m.HandleCryptoFrame(frameAt(0, 1), protocol::Encryption0RTT);
  EXPECT_EQ(err.message(), "received CRYPTO frame with unexpected encryption level: 0-RTT");

  f.handler.err = NewError("tls failed");
  // Offset 10 continues the Initial stream, so the byte is readable at once and reaches the
  // handler, whose error must come back unchanged.
  EXPECT_EQ(f.m.HandleCryptoFrame(frameAt(10, 11), protocol::EncryptionInitial), f.handler.err);
}

TEST(CryptoStreamManager, DropsLevels) {
  managerFixture f;
  ASSERT_FALSE(f.m.HandleCryptoFrame(frameAt(0, 10), protocol::EncryptionInitial));
  ASSERT_FALSE(f.m.Drop(protocol::EncryptionInitial));
  EXPECT_FALSE(f.m.HandleCryptoFrame(frameAt(0, 10), protocol::EncryptionInitial));
  // Repeating the first 10 bytes after the drop is tolerated, but an eleventh is new data for a
  // finished level.
  EXPECT_TRUE(f.m.HandleCryptoFrame(frameAt(0, 11), protocol::EncryptionInitial));

  ASSERT_FALSE(f.m.HandleCryptoFrame(frameAt(20, 30), protocol::EncryptionHandshake));
  EXPECT_TRUE(f.m.Drop(protocol::EncryptionHandshake)) << "data waits behind a gap";
  // The death test runs the statement in a child process, so the fixture here is not affected.
  EXPECT_DEATH((void)f.m.Drop(protocol::Encryption1RTT), "dropped unexpected encryption level");
}

TEST(CryptoStreamManager, PostHandshakeData) {
  managerFixture f;
  EXPECT_FALSE(f.m.GetPostHandshakeData(1000));
  f.oneRTT.Write(tlsMessage(4, 2496));  // 2500 bytes
  std::vector<size_t> sizes;
  while (auto frame = f.m.GetPostHandshakeData(1000))
    sizes.push_back(frame->Data.size());
  // Each frame is at most 1000 bytes on the wire (type, offset and length fields included).
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0] + sizes[1] + sizes[2], 2500u);
  // Takes off one byte for the type, one for offset 0 and two for the length, as variable-length
  // integers. Later frames have larger offsets that may need more bytes, so for them just the sum
  // is checked.
  EXPECT_EQ(sizes[0], 1000u - 1 - 1 - 2);
}

}  // namespace
}  // namespace quic
