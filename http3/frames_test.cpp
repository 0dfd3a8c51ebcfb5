/*
 * Checks the frame writer and parser against literal bytes and a fake stream, along with the texts
 * of the error codes. Most parser tests build input with rawFrame or Append, wrap it in a
 * fakeStream whose chunk, end and endWithData fields shape the reads, and call parseNextFrame. The
 * stream's pos is then compared with the header size to show that nothing beyond it was consumed.
 * Varying the chunk size matters because the parser must give the same result however the bytes
 * are split.
 */
#include "http3/frames.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http3/error_codes.h"
#include "http3/fake_stream_test.h"
#include "quicvarint/varint.h"

namespace quic::http3 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}

template <class F>
Bytes appended(const F& f) {
  Bytes b;
  f.Append(b);
  return b;
}

// A frame of any type with its payload.
Bytes rawFrame(uint64_t type, const Bytes& payload) {
  Bytes b;
  quicvarint::Append(b, type);
  quicvarint::Append(b, payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// 0x111 stands for a code without a name, which falls back to its hexadecimal value. The last line
// goes through fmt, so it covers the formatter as well as String.
TEST(ErrCode, Texts) {
  EXPECT_EQ(ErrCodeNoError.String(), "H3_NO_ERROR");
  EXPECT_EQ(ErrCodeRequestCanceled.String(), "H3_REQUEST_CANCELLED");
  EXPECT_EQ(ErrCodeVersionFallback.String(), "H3_VERSION_FALLBACK");
  EXPECT_EQ(ErrCodeDatagramError.String(), "H3_DATAGRAM_ERROR");
  EXPECT_EQ(ErrCode(0x111).String(), "unknown error code: 0x111");
  EXPECT_EQ(fmt::format("{}", ErrCodeMessageError), "H3_MESSAGE_ERROR");
}

TEST(Frames, Append) {
  EXPECT_EQ(appended(dataFrame{.Length = 0}), (Bytes{0x00, 0x00}));
  // 0x1234 does not fit in six bits, so it takes two bytes: 0x40 | 0x12 is 0x52, followed by 0x34.
  EXPECT_EQ(appended(dataFrame{.Length = 0x1234}), (Bytes{0x00, 0x52, 0x34}));
  EXPECT_EQ(appended(headersFrame{.Length = 5}), (Bytes{0x01, 0x05}));
  EXPECT_EQ(appended(settingsFrame{}), (Bytes{0x04, 0x00}));
  EXPECT_EQ(appended(settingsFrame{.Datagram = true}), (Bytes{0x04, 0x02, 0x33, 0x01}));
  // The payload length is 3: one byte for the identifier 0x21 and two for 0x1000, which is written
  // as 0x50 0x00.
  EXPECT_EQ(appended(settingsFrame{.Other = {{0x21, 0x1000}}}),
            (Bytes{0x04, 0x03, 0x21, 0x50, 0x00}));
}

// The three bytes are the stream type, the SETTINGS type and a payload length of zero.
TEST(Frames, ControlStreamWithDefaultSettingsIsThreeBytes) {
  Bytes b;
  quicvarint::Append(b, streamTypeControlStream);
  settingsFrame{}.Append(b);
  EXPECT_EQ(b, (Bytes{0x00, 0x04, 0x00}));
}

// Each frame type written and read back, in one piece and one byte per read; the payload of
// DATA and HEADERS stays in the stream.
TEST(Frames, ParseWhatWasAppended) {
  const frame frames[] = {
      dataFrame{.Length = 0},
      dataFrame{.Length = 3},
      dataFrame{.Length = quicvarint::Max},
      headersFrame{.Length = 70000},
      settingsFrame{},
      settingsFrame{.Datagram = true, .Other = {{0x21, 7}, {0x6, 1ull << 40}, {0x1, 0}}},
  };
  // A chunk of 1 makes each multi-byte varint and the SETTINGS payload arrive over several reads,
  // which exercises the loop in readFull.
  for (size_t chunk : {size_t(1), SIZE_MAX}) {
    for (const frame& f : frames) {
      Bytes b;
      std::visit([&](const auto& x) { x.Append(b); }, f);
      const size_t header = b.size();
      // The extra byte gives the parser something to read too far into. For SETTINGS, header
      // covers the whole frame, since its payload is consumed; for DATA and HEADERS it is just
      // type and length.
      b.push_back(0xaa);
      auto s = std::make_shared<fakeStream>(b);
      s->chunk = chunk;
      auto got = parseNextFrame(*s);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, f);
      EXPECT_EQ(s->pos, header);
    }
  }
}

TEST(Frames, OtherTypesAreSkippedAndOnlyTypesAbove0xdAreOffered) {
  // 0xd and 0xe sit on either side of the hook's threshold. The list leaves out 0x0, 0x1 and 0x4,
  // the types that are returned to the caller.
  const uint64_t skipped[] = {0x2,
                              0x3,
                              0x5,
                              0x6,
                              0x7,
                              0x8,
                              0x9,
                              0xa,
                              0xb,
                              0xc,
                              0xd,
                              0xe,
                              0x21,
                              0x1f * 1000 + 0x21,
                              quicvarint::Max};
  for (uint64_t t : skipped) {
    SCOPED_TRACE(t);
    const Bytes in =
        cat({rawFrame(t, Bytes(3000, 0x55)), rawFrame(t, {}), appended(headersFrame{.Length = 9})});
    std::vector<FrameType> offered;
    auto hook = [&](FrameType ft, Error err) {
      EXPECT_FALSE(err);
      offered.push_back(ft);
      // An empty result neither hijacks nor fails, so the parser goes on to skip the frame.
      return frameHookResult{};
    };
    fakeStream s(in);
    s.chunk = 700;
    auto got = parseNextFrame(s, hook);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, frame(headersFrame{.Length = 9}));
    const std::vector<FrameType> want =
        t > 0xd ? std::vector<FrameType>{t, t} : std::vector<FrameType>{};
    EXPECT_EQ(offered, want);
    // Without a hook the same frames are skipped.
    fakeStream again(in);
    auto plain = parseNextFrame(again);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, frame(headersFrame{.Length = 9}));
  }
}

TEST(Frames, Hook) {
  const Bytes unknown = rawFrame(0x21, {1, 2});
  {
    // Taken over: nothing past the type is read.
    fakeStream s(unknown);
    auto got =
        parseNextFrame(s, [](FrameType, Error) { return frameHookResult{.Hijacked = true}; });
    EXPECT_EQ(got.error(), errHijacked);
    // The type 0x21 is a one-byte varint, so a position of 1 means the length is still unread.
    EXPECT_EQ(s.pos, 1u);
  }
  {
    const Error mine = NewError("hook failed");
    fakeStream s(unknown);
    auto got = parseNextFrame(s, [&](FrameType, Error) { return frameHookResult{.Err = mine}; });
    EXPECT_EQ(got.error(), mine);
  }
  {
    // A failed read of the type is offered as type 0 with the error.
    const Error reset = NewError("stream reset");
    fakeStream s;
    s.end = reset;
    // Starting from 99 shows that the 0 checked below was passed in by the parser and is not a
    // leftover.
    FrameType gotType = 99;
    Error gotErr;
    auto got = parseNextFrame(s, [&](FrameType t, Error err) {
      gotType = t;
      gotErr = err;
      return frameHookResult{};
    });
    EXPECT_EQ(got.error(), reset);
    EXPECT_EQ(gotType, 0u);
    EXPECT_EQ(gotErr, reset);
  }
}

// Only an end where a frame could start is a normal end.
TEST(Frames, EndsOfStreams) {
  const Error reset = NewError("stream reset");
  struct testCase {
    std::string name;
    Bytes in;
    Error want;
  };
  // The byte counts decide where each input breaks off. 0x40 announces a two-byte varint and 0x80
  // a four-byte one, of which two bytes are present. The skipped payload has 2 of its 5 bytes, the
  // SETTINGS payload 2 of 4.
  const testCase cases[] = {
      {"before a frame", {}, ErrEOF},
      {"after a skipped frame", rawFrame(0x21, {1, 2, 3}), ErrEOF},
      {"inside a two-byte type", {0x40}, errTruncatedFrame},
      {"after the type", {0x00}, errTruncatedFrame},
      {"inside the length", {0x01, 0x80, 0x00}, errTruncatedFrame},
      {"inside a skipped payload", {0x21, 0x05, 0xaa, 0xbb}, errTruncatedFrame},
      {"before a skipped payload", {0x07, 0x01}, errTruncatedFrame},
      {"inside a SETTINGS payload", {0x04, 0x04, 0x33, 0x01}, errTruncatedFrame},
  };
  for (const testCase& c : cases) {
    // The end may come together with the last byte or in a read of its own. Both must give the
    // same error, which relies on the stream repeating an end that the parser ignored because its
    // read was already complete.
    for (bool withData : {true, false}) {
      for (size_t chunk : {size_t(1), SIZE_MAX}) {
        SCOPED_TRACE(c.name + (withData ? ", end with data" : ", end alone") +
                     (chunk == 1 ? ", bytewise" : ""));
        fakeStream s(c.in);
        s.endWithData = withData;
        s.chunk = chunk;
        EXPECT_EQ(parseNextFrame(s).error(), c.want);
        // A reset at the same place is reported as the reset.
        fakeStream r(c.in);
        // Only ErrEOF is translated to errTruncatedFrame; another error must come through
        // unchanged, wherever it strikes.
        r.end = reset;
        r.endWithData = withData;
        r.chunk = chunk;
        EXPECT_EQ(parseNextFrame(r).error(), reset);
      }
    }
  }
}

TEST(Settings, Parse) {
  auto parse = [](const Bytes& payload) {
    fakeStream s(rawFrame(0x4, payload));
    return parseNextFrame(s);
  };
  auto settings = [&](const Bytes& payload) {
    auto f = parse(payload);
    EXPECT_TRUE(f.ok()) << f.error().message();
    // The fallback keeps a failed parse from being dereferenced after EXPECT_TRUE has recorded the
    // failure.
    return f.ok() ? std::get<settingsFrame>(*f) : settingsFrame{};
  };
  EXPECT_EQ(settings({0x33, 0x01}), settingsFrame{.Datagram = true});
  EXPECT_EQ(settings({0x33, 0x00}), settingsFrame{});
  // 0x44 0x00 is a two-byte varint: 0x04 from the low six bits, then 0x00, giving 0x400.
  EXPECT_EQ(settings({0x21, 0x01, 0x06, 0x44, 0x00}),
            (settingsFrame{.Other = {{0x21, 1}, {0x6, 0x400}}}));

  struct testCase {
    Bytes payload;
    std::string want;
  };
  // Identifiers appear in decimal in the messages, so 51 is 0x33 and 33 is 0x21. The two cut-short
  // payloads end before the value and inside it: 0x40 promises a second byte that never comes.
  const testCase failures[] = {
      {{0x33, 0x02}, "invalid value for H3_DATAGRAM: 2"},
      {{0x33, 0x01, 0x33, 0x01}, "duplicate setting: 51"},
      {{0x33, 0x00, 0x33, 0x00}, "duplicate setting: 51"},
      {{0x21, 0x01, 0x21, 0x02}, "duplicate setting: 33"},
      {{0x21}, "malformed SETTINGS frame: a setting is cut short"},
      {{0x21, 0x40}, "malformed SETTINGS frame: a setting is cut short"},
  };
  for (const testCase& c : failures) {
    auto f = parse(c.payload);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), c.want);
  }
}

TEST(Settings, SizeLimit) {
  // 8192 bytes of distinct settings: 2730 of three bytes (a two-byte identifier, a one-byte
  // value) and one of two.
  Bytes payload;
  // Identifiers run from 256 to 2985. All lie between 64 and 16383, so each takes exactly two
  // bytes, and none collides with 0x33 or with the 0x21 added below.
  for (uint64_t id = 0x100; payload.size() + 3 <= maxSettingsFrameLen; id++) {
    quicvarint::Append(payload, id);
    quicvarint::Append(payload, 1);
  }
  quicvarint::Append(payload, 0x21);
  quicvarint::Append(payload, 0x3f);
  ASSERT_EQ(payload.size(), maxSettingsFrameLen);
  {
    fakeStream s(rawFrame(0x4, payload));
    auto f = parseNextFrame(s);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(std::get<settingsFrame>(*f).Other.size(), 2731u);
  }
  // One byte more makes 8193. The position checked at the end is one byte of type plus two of
  // length.
  payload.push_back(0);
  fakeStream s(rawFrame(0x4, payload));
  auto f = parseNextFrame(s);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "unexpected size for SETTINGS frame: 8193");
  // Refused after the header: none of the payload was read.
  EXPECT_EQ(s.pos, 3u);
}

}  // namespace
}  // namespace quic::http3
