/*
 * Exercises the STREAM frame codec, its size arithmetic, splitting and the frame pool from a
 * single thread. The codec tests write frames to bytes and read them back through parse, which
 * takes the type off the front before handing the rest to the frame parser. The size and split
 * tests pin down byte boundaries where a varint grows. The pool is shared by the whole process, so
 * the tests compare Gets and Puts as differences between two snapshots. Handles must be dropped
 * before the second snapshot, since giving a frame back is what counts as a Put.
 */
#include "internal/wire/stream_frame.h"

#include <gtest/gtest.h>

#include <numeric>

#include "internal/protocol/params.h"
#include "quicvarint/varint.h"

namespace quic::wire {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr protocol::VersionNumber v1 = protocol::Version1;
constexpr size_t poolCapacity = size_t(protocol::MaxPacketBufferSize);

// The bytes depend on their position, so a split or copy at the wrong place shows up in a
// comparison. They wrap at 256: index 300 holds 44.
Bytes counting(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t(0));
  return b;
}

// Made with new, so fromPool stays false and dropping the handle deletes the frame. That is why
// data may be moved in with whatever capacity it has.
StreamFramePtr heapFrame(int64_t id, int64_t offset, Bytes data, bool fin, bool lenPresent) {
  StreamFramePtr f(new StreamFrame());
  f->StreamID = id;
  f->Offset = offset;
  f->Data = std::move(data);
  f->Fin = fin;
  f->DataLenPresent = lenPresent;
  return f;
}

StreamFramePtr pooledFrame(int64_t id, int64_t offset, size_t len, bool fin, bool lenPresent) {
  StreamFramePtr f = GetStreamFrame();
  f->StreamID = id;
  f->Offset = offset;
  Bytes data = counting(len);
  // Copied rather than moved: a move would replace the pooled buffer, and PutBack is fatal unless
  // the capacity is still 1452. For the same reason len must not exceed 1452.
  f->Data.assign(data.begin(), data.end());
  f->Fin = fin;
  f->DataLenPresent = lenPresent;
  return f;
}

Result<StreamFramePtr> parse(const Bytes& b) {
  platform::base::Reader r(b);
  // The type is read as a varint; 0x08 to 0x0f each take one byte. An empty input already fails
  // here, before the frame parser runs.
  auto typ = quicvarint::Read(r);
  if (!typ.ok()) return typ.error();
  return parseStreamFrame(r, *typ, v1);
}

TEST(StreamFrame, WireForms) {
  struct Case {
    const char* name;
    int64_t id, offset;
    size_t len;
    bool fin, lenPresent;
    Bytes prefix;  // type byte and header fields
  };
  // The type is 0x08 plus the flag bits, so 0x0f sets all three. Offset 64 is the smallest that
  // needs a two-byte varint, 0x40 0x40, while offset 5 takes one byte.
  const Case cases[] = {
      {"data only", 1, 0, 3, false, false, {0x08, 1}},
      {"fin", 1, 0, 3, true, false, {0x09, 1}},
      {"length", 1, 0, 3, false, true, {0x0a, 1, 3}},
      {"offset", 1, 64, 3, false, false, {0x0c, 1, 0x40, 64}},
      {"everything", 1, 5, 3, true, true, {0x0f, 1, 5, 3}},
      {"FIN only", 4, 0, 0, true, false, {0x09, 4}},
      {"FIN only with length", 4, 0, 0, true, true, {0x0b, 4, 0}},
      {"FIN only at an offset", 4, 9, 0, true, false, {0x0d, 4, 9}},
      {"FIN only with everything", 4, 9, 0, true, true, {0x0f, 4, 9, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = heapFrame(c.id, c.offset, counting(c.len), c.fin, c.lenPresent);
    Bytes want = c.prefix;
    want.insert(want.end(), f->Data.begin(), f->Data.end());
    Bytes b;
    ASSERT_FALSE(f->Append(b, v1));
    EXPECT_EQ(b, want);
    EXPECT_EQ(f->Length(v1), protocol::ByteCount(b.size()));

    // The frame is alone in the buffer, so the forms without a length field also read back
    // exactly: their data runs to the end of the input.
    auto back = parse(b);
    ASSERT_TRUE(back.ok()) << back.error().message();
    const StreamFrame& g = **back;
    EXPECT_EQ(g.StreamID, f->StreamID);
    EXPECT_EQ(g.Offset, f->Offset);
    EXPECT_EQ(g.Data, f->Data);
    EXPECT_EQ(g.Fin, f->Fin);
    EXPECT_EQ(g.DataLenPresent, f->DataLenPresent);
  }
}

TEST(StreamFrame, EmptyFrameWithoutFinIsNotWritten) {
  auto f = heapFrame(4, 0, {}, false, true);
  Bytes b;
  Error err = f->Append(b, v1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "StreamFrame: attempting to write empty frame without FIN");
  // Append checks for the empty frame before it writes the type byte, so a failure leaves the
  // output untouched.
  EXPECT_TRUE(b.empty());
}

TEST(StreamFrame, ReadErrors) {
  // The declared length and the bytes present are set separately, to describe truncated packets.
  // Type 0x0a has the length bit but no offset.
  auto withLength = [](uint64_t declared, size_t present) {
    Bytes b = {0x0a, 4};
    quicvarint::Append(b, declared);
    b.resize(b.size() + present, 0x55);
    return b;
  };
  auto withOffset = [](uint64_t offset, size_t len) {
    Bytes b = {0x0e, 4};
    quicvarint::Append(b, offset);
    quicvarint::Append(b, len);
    b.resize(b.size() + len, 0x55);
    return b;
  };
  struct Case {
    const char* name;
    Bytes b;
    Error want;  // null: success
    std::string text;
  };
  const uint64_t maxOffset = uint64_t(protocol::MaxByteCount);
  // A length above 1452 gives ErrEOF even when all its bytes are there, because that check
  // precedes the comparison with what remains. For the overflow, 2^62-10 plus 10 is 2^62, one past
  // the maximum; with 9 bytes the end is exactly the maximum and is accepted.
  const Case cases[] = {
      {"200 declared, 150 left", withLength(200, 150), ErrUnexpectedEOF, "unexpected EOF"},
      {"200 declared, none left", withLength(200, 0), ErrEOF, "EOF"},
      {"1500 declared", withLength(1500, 150), ErrEOF, "EOF"},
      {"1453 declared and present", withLength(1453, 1453), ErrEOF, "EOF"},
      {"1452 declared and present", withLength(1452, 1452), nullptr, ""},
      {"missing stream ID", {0x08}, ErrEOF, "EOF"},
      {"missing offset", {0x0c, 4}, ErrEOF, "EOF"},
      {"missing length", {0x0a, 4}, ErrEOF, "EOF"},
      {"offset 2^62-10 with 10 bytes", withOffset(maxOffset - 9, 10), nullptr,
       "stream data overflows maximum offset"},
      {"offset 2^62-10 with 9 bytes", withOffset(maxOffset - 9, 9), nullptr, ""},
      {"offset 2^62-1 without data", withOffset(maxOffset, 0), nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = GetStreamFramePoolStats();
    {
      auto res = parse(c.b);
      // An empty text marks success, not a null want: the overflow case has a null want too,
      // because its error object is local to the parser's source and can only be compared by
      // message.
      if (c.text.empty()) {
        EXPECT_TRUE(res.ok()) << res.error().message();
      } else {
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().message(), c.text);
        if (c.want) {
          EXPECT_TRUE(Is(res.error(), c.want));
        }
      }
    }
    const auto after = GetStreamFramePoolStats();
    // The result went out of scope above, so a pooled frame is back by now. The 1452-byte case
    // takes one and returns one; a rejected input must not leave a frame outstanding.
    EXPECT_EQ(after.Gets - before.Gets, after.Puts - before.Puts);
  }
}

TEST(StreamFrame, WithoutLengthTheDataIsTheRestOfThePacket) {
  Bytes b = {0x08, 4};
  const Bytes data = counting(300);
  b.insert(b.end(), data.begin(), data.end());
  auto res = parse(b);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)->Data, data);
  // 300 bytes is above the 128-byte threshold, so the parser uses a pooled frame.
  EXPECT_TRUE((*res)->fromPool);
}

TEST(StreamFrame, MaxDataLen) {
  struct Case {
    int64_t id, offset;
    bool lenPresent;
    protocol::ByteCount maxSize, want;
  };
  // In the first case type and stream ID take 2 of 100 bytes. 97 data bytes would need a two-byte
  // length field and make 101, so the answer is 96. In the last case ID 16384 takes 4 bytes and
  // offset 2^30 takes 8.
  const Case cases[] = {
      {4, 0, true, 100, 96},
      {4, 0, true, 2, 0},
      {4, 0, true, 3, 0},  // header and a length field of zero bytes of data
      {4, 0, true, 4, 1},
      {4, 0, true, 66, 63},  // 64 bytes would need a 2-byte length field
      {4, 0, true, 67, 63},
      {4, 0, true, 68, 64},
      {4, 0, false, 100, 98},
      {4, 0, false, 2, 0},
      {4, 0, false, 1, 0},
      {4, 1000, true, 100, 94},
      {16384, 1 << 30, false, 1452, 1452 - 1 - 4 - 8},
  };
  for (const auto& c : cases) {
    auto f = heapFrame(c.id, c.offset, {}, false, c.lenPresent);
    EXPECT_EQ(f->MaxDataLen(c.maxSize, v1), c.want)
        << c.id << " " << c.offset << " " << c.lenPresent << " " << c.maxSize;
  }
}

TEST(StreamFrame, MaxDataLenIsTheLargestThatFits) {
  // Beyond 16 KiB the length field takes 4 bytes; the limit stays exact there too.
  for (bool lenPresent : {true, false}) {
    for (protocol::ByteCount maxSize = 1; maxSize < 20000; maxSize++) {
      auto f = heapFrame(5, 77, {}, false, lenPresent);
      const protocol::ByteCount n = f->MaxDataLen(maxSize, v1);
      f->Data.resize(size_t(n));
      // A result of 0 may mean that the header alone is too large, so only a positive result has
      // to fit.
      if (n > 0) {
        ASSERT_LE(f->Length(v1), maxSize) << maxSize;
      }
      // One more byte must exceed maxSize, which proves that the result is the maximum and not
      // merely small enough.
      f->Data.resize(size_t(n) + 1);
      ASSERT_GT(f->Length(v1), maxSize) << maxSize;
    }
  }
}

TEST(StreamFrame, SplitSwapsBuffersAndPoolFlags) {
  for (bool inputPooled : {true, false}) {
    SCOPED_TRACE(inputPooled ? "pooled input" : "own buffer");
    auto f = inputPooled ? pooledFrame(8, 100, 1000, true, true)
                         : heapFrame(8, 100, counting(1000), true, true);
    const Bytes data = f->Data;
    const uint8_t* inputBuffer = f->Data.data();
    // The header takes 4 bytes (offset 100 needs two) and the length field 2, so the front gets
    // 494 bytes and the rest holds 506 at offset 594.
    auto [front, split] = f->MaybeSplitOffFrame(500, v1);
    ASSERT_TRUE(split);
    ASSERT_NE(front, nullptr);
    EXPECT_LE(front->Length(v1), 500);
    EXPECT_EQ(front->DataLen(), front->MaxDataLen(500, v1));
    EXPECT_EQ(front->StreamID, 8);
    EXPECT_EQ(front->Offset, 100);
    EXPECT_FALSE(front->Fin);
    EXPECT_TRUE(front->DataLenPresent);
    EXPECT_EQ(f->Offset, 100 + front->DataLen());
    EXPECT_TRUE(f->Fin);
    Bytes joined = front->Data;
    joined.insert(joined.end(), f->Data.begin(), f->Data.end());
    EXPECT_EQ(joined, data);
    // The front keeps the input's buffer and flag; the rest sits in a pooled buffer.
    EXPECT_EQ(front->Data.data(), inputBuffer);
    EXPECT_EQ(front->fromPool, inputPooled);
    // The rest is below 1452 bytes, so it lands in a pooled buffer even when the input frame was
    // not pooled.
    EXPECT_TRUE(f->fromPool);
    EXPECT_EQ(f->Data.capacity(), poolCapacity);
    if (inputPooled) {
      EXPECT_EQ(front->Data.capacity(), poolCapacity);
    }
  }
}

TEST(StreamFrame, SplitEdges) {
  auto f = pooledFrame(8, 0, 100, false, true);
  auto [none, needed] = f->MaybeSplitOffFrame(f->Length(v1), v1);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(needed);
  // Type, stream ID and length field use up all 3 bytes. The call reports that a split is needed
  // but leaves the frame as it was.
  auto [tooSmall, stillNeeded] = f->MaybeSplitOffFrame(3, v1);
  EXPECT_EQ(tooSmall, nullptr);
  EXPECT_TRUE(stillNeeded);
  EXPECT_EQ(f->DataLen(), 100);

  // Without a length field the front is the last frame of its packet.
  auto g = heapFrame(8, 0, counting(100), false, false);
  // The header takes 2 bytes, so the front carries 48 and 52 remain.
  auto [front, split] = g->MaybeSplitOffFrame(50, v1);
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->Length(v1), 50);
  EXPECT_FALSE(front->DataLenPresent);
  EXPECT_EQ(g->DataLen(), 100 - front->DataLen());
}

TEST(StreamFramePool, FramesComeBackCleared) {
  StreamFrame* raw = nullptr;
  {
    auto f = GetStreamFrame();
    EXPECT_TRUE(f->fromPool);
    EXPECT_TRUE(f->Data.empty());
    EXPECT_EQ(f->Data.capacity(), poolCapacity);
    f->StreamID = 9;
    f->Offset = 10;
    f->Data.assign(poolCapacity, 1);  // full, but no reallocation
    f->Fin = f->DataLenPresent = true;
    // Kept only to compare addresses; the handle gives the frame back at the end of this block.
    raw = f.get();
  }
  // The pool hands out the frame given back last.
  auto g = GetStreamFrame();
  EXPECT_EQ(g.get(), raw);
  EXPECT_EQ(g->StreamID, 0);
  EXPECT_EQ(g->Offset, 0);
  EXPECT_TRUE(g->Data.empty());
  EXPECT_EQ(g->Data.capacity(), poolCapacity);
  EXPECT_FALSE(g->Fin);
  EXPECT_FALSE(g->DataLenPresent);
  EXPECT_TRUE(g->fromPool);
}

TEST(StreamFramePool, KeepsAtMostItsBoundOfIdleFrames) {
  std::vector<StreamFramePtr> frames;
  for (size_t i = 0; i < MaxIdleStreamFrames + 10; i++)
    frames.push_back(GetStreamFrame());
  // Taken while all the frames are still held, so the difference counts only the returns. The 10
  // frames above the bound are freed but still count as Puts.
  const auto before = GetStreamFramePoolStats();
  frames.clear();
  const auto after = GetStreamFramePoolStats();
  EXPECT_EQ(after.Puts - before.Puts, MaxIdleStreamFrames + 10);
  EXPECT_EQ(after.Idle, MaxIdleStreamFrames);
}

TEST(StreamFramePool, NonPooledFramesAreFreed) {
  const auto before = GetStreamFramePoolStats();
  { auto f = heapFrame(1, 0, counting(10), false, true); }
  PutBack(nullptr);
  const auto after = GetStreamFramePoolStats();
  EXPECT_EQ(after.Puts, before.Puts);
  EXPECT_EQ(after.Idle, before.Idle);
}

TEST(StreamFramePoolDeathTest, GivingBackAResizedBufferIsAProgrammingError) {
  // Growing past 1452 reallocates the buffer. The handle is dropped at the end of the inner block,
  // inside the death test's child process, where PutBack finds the changed capacity.
  EXPECT_DEATH(
      {
        auto f = GetStreamFrame();
        f->Data.resize(poolCapacity + 1);
      },
      "wire.PutStreamFrame called with packet of wrong size!");
}

}  // namespace
}  // namespace quic::wire
