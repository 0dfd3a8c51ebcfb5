/*
 * Checks body framing and Content-Length enforcement against a fake QUIC stream held in memory.
 * Small helpers build the wire bytes, the fixture wraps them in a body stream and records
 * frame-error codes, and readAll drains a reader to its final error. The table tests repeat their
 * cases over several buffer sizes, chunk sizes or ways of signalling the end, since the result
 * must not depend on how the bytes arrive.
 */
#include "http3/body.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http3/fake_stream_test.h"
#include "quicvarint/varint.h"

namespace quic::http3 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes data(const Bytes& payload) {
  Bytes b;
  dataFrame{.Length = payload.size()}.Append(b);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The payload is filler: the body stream skips trailers by their length and does not decode them,
// so the bytes need not be a valid header block.
Bytes trailers(size_t len) {
  Bytes b;
  headersFrame{.Length = len}.Append(b);
  b.insert(b.end(), len, 0x77);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A body stream over a fake QUIC stream, with the frame-error codes it reported.
struct fixture {
  // Shared with the body stream, so a test can inspect cancels, writes and read counts after the
  // stream has used it.
  std::shared_ptr<fakeStream> quic;
  std::vector<ErrCode> frameErrors;
  std::shared_ptr<stream> str;

  // By default the end is reported together with the last bytes; endWithData set to false covers
  // an end that comes on its own.
  explicit fixture(Bytes in, size_t chunk = SIZE_MAX, bool endWithData = true)
      : quic(std::make_shared<fakeStream>(std::move(in))) {
    quic->chunk = chunk;
    quic->endWithData = endWithData;
    // The callback holds this fixture's address, so a fixture must stay where it was built: a
    // copy's stream would still report into the original.
    str = newStream(quic, [this](ErrCode c) { frameErrors.push_back(c); });
  }
};

// Reads r to its end with a buffer of n bytes: the bytes and the final error.
template <class R>
std::pair<Bytes, Error> readAll(R& r, size_t n) {
  Bytes out;
  Bytes buf(n);
  // The bound turns a reader that never ends into a failed comparison instead of a hang. It leaves
  // ample room for the longest body here, 5005 bytes read one at a time.
  for (int i = 0; i < 100000; i++) {
    IOResult res = r.Read(buf);
    // Taken before the error is looked at, because one read may give both bytes and the final
    // error.
    out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(res.n));
    if (res.err) return {out, res.err};
  }
  return {out, NewError("no end")};
}

// The buffer has room for both payloads, so the count of 4 comes from the frame boundary and not
// from the buffer size.
TEST(Stream, AReadNeverCrossesADataFrame) {
  fixture f(cat({data({1, 2, 3, 4}), data({5, 6})}));
  Bytes buf(10);
  IOResult r = f.str->Read(buf);
  EXPECT_EQ(r.n, 4u);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(f.str->hasMoreData());
  r = f.str->Read(buf);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.err, ErrEOF);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), (Bytes{5, 6}));
}

TEST(Stream, BodiesAcrossFramesTrailersAndEmptyFrames) {
  // The empty frames and trailers sit between payloads, so a Read that returned early on one of
  // them, or took trailer bytes for body bytes, would change the result.
  const Bytes in = cat({data({1, 2, 3}), data({}), trailers(2000), data({}), data({4, 5}),
                        trailers(0), data(Bytes(5000, 9))});
  Bytes want = {1, 2, 3, 4, 5};
  want.insert(want.end(), 5000, 9);
  for (size_t chunk : {size_t(1), size_t(7), SIZE_MAX}) {
    for (size_t bufLen : {size_t(1), size_t(3), size_t(64 * 1024)}) {
      for (bool endWithData : {true, false}) {
        SCOPED_TRACE(std::to_string(chunk) + " " + std::to_string(bufLen));
        fixture f(in, chunk, endWithData);
        auto [got, err] = readAll(*f.str, bufLen);
        EXPECT_EQ(got, want);
        EXPECT_EQ(err, ErrEOF);
        EXPECT_TRUE(f.frameErrors.empty());
      }
    }
  }
}

// A read hands the caller's buffer to the QUIC stream: a large frame costs its header's few
// reads and one read of the payload.
TEST(Stream, LargeReadsPassThrough) {
  fixture f(cat({data(Bytes(50000, 3)), data(Bytes(70000, 4))}));
  Bytes buf(64 * 1024);
  IOResult r = f.str->Read(buf);
  EXPECT_EQ(r.n, 50000u);
  EXPECT_LE(f.quic->reads, 4u);
  r = f.str->Read(buf);
  // The second frame holds 70000 bytes and the buffer 65536, so this read fills the buffer and
  // leaves 4464 bytes in the frame.
  EXPECT_EQ(r.n, buf.size());
  EXPECT_LE(f.quic->reads, 8u);
  EXPECT_EQ(buf[0], 4);
}

TEST(Stream, TruncationIsAFrameError) {
  const Error reset = NewError("stream reset");
  struct testCase {
    std::string name;
    Bytes in;
    // Left empty for the SETTINGS case, whose error is created inside Read and is therefore
    // compared by its message.
    Error want;
    std::vector<ErrCode> frameErrors;
  };
  // Each broken input starts with a whole frame and then goes wrong at a different point. The
  // bytes 0x00, 0x05, 1, 2 declare 5 payload bytes and bring 2; 0x40 starts a two-byte length
  // whose second byte is absent; 0x21 is a frame type that the parser skips, and its payload is
  // cut short too.
  const testCase cases[] = {
      {"end at a frame boundary", data({1, 2}), ErrEOF, {}},
      {"end inside a DATA payload",
       cat({data({1, 2}), {0x00, 0x05, 1, 2}}),
       errTruncatedFrame,
       {ErrCodeFrameError}},
      {"end inside a DATA frame header",
       cat({data({1, 2}), {0x00}}),
       errTruncatedFrame,
       {ErrCodeFrameError}},
      {"end inside a length",
       cat({data({1, 2}), {0x00, 0x40}}),
       errTruncatedFrame,
       {ErrCodeFrameError}},
      {"end inside trailers",
       cat({data({1, 2}), {0x01, 0x05, 1}}),
       errTruncatedFrame,
       {ErrCodeFrameError}},
      {"end inside a skipped frame",
       cat({data({1, 2}), {0x21, 0x05, 1}}),
       errTruncatedFrame,
       {ErrCodeFrameError}},
      {"SETTINGS in a body",
       cat({data({1, 2}), {0x04, 0x00}, data({3})}),
       Error(),
       {ErrCodeFrameUnexpected}},
  };
  for (const testCase& c : cases) {
    for (size_t chunk : {size_t(1), SIZE_MAX}) {
      for (bool endWithData : {true, false}) {
        SCOPED_TRACE(c.name);
        fixture f(c.in, chunk, endWithData);
        auto [got, err] = readAll(*f.str, 100);
        // Only the first two bytes are compared, because the case cut inside a DATA payload also
        // delivers the 1 and 2 that arrived before the cut.
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 2), (Bytes{1, 2}));
        if (c.want) {
          EXPECT_EQ(err, c.want) << err.message();
        } else {
          EXPECT_EQ(err.message(), "peer sent an unexpected frame: settingsFrame");
        }
        EXPECT_EQ(f.frameErrors, c.frameErrors);
        // A reset where the stream ended is the reset, and no frame error.
        if (c.want == errTruncatedFrame) {
          // The same bytes again, but ending in an error other than ErrEOF. It must come through
          // unchanged, since only a regular end inside a frame counts as the peer's framing
          // mistake.
          fixture r(c.in, chunk, endWithData);
          r.quic->end = reset;
          EXPECT_EQ(readAll(*r.str, 100).second, reset);
          EXPECT_TRUE(r.frameErrors.empty());
        }
      }
    }
  }
}

TEST(Stream, WritesAreOneDataFrameEach) {
  fixture f(Bytes{});
  const Bytes big(100000, 0xab);
  EXPECT_EQ(f.str->Write(Bytes{1, 2, 3}).n, 3u);
  EXPECT_EQ(f.str->Write(Bytes{}).n, 0u);
  IOResult r = f.str->Write(big);
  EXPECT_EQ(r.n, big.size());
  EXPECT_FALSE(r.err);
  // Three frames in a row: type 0 with length 3 and its payload, type 0 with length 0 for the
  // empty write, and type 0 with length 100000. That is 0x186a0, which needs the four-byte form 80
  // 01 86 a0.
  Bytes want = {0x00, 0x03, 1, 2, 3, 0x00, 0x00, 0x00, 0x80, 0x01, 0x86, 0xa0};
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(f.quic->written, want);
  // The header and the payload: two writes per frame, however large.
  EXPECT_EQ(f.quic->writes, 6u);
}

TEST(Stream, OtherOperationsAreTheQUICStreams) {
  fixture f(Bytes{});
  f.str->CancelRead(7);
  f.str->CancelWrite(8);
  EXPECT_FALSE(f.str->Close());
  EXPECT_EQ(f.quic->readCancels, std::vector<StreamErrorCode>{7});
  EXPECT_EQ(f.quic->writeCancels, std::vector<StreamErrorCode>{8});
  EXPECT_TRUE(f.quic->closed);
  EXPECT_EQ(f.str->StreamID(), 4);
}

TEST(LengthLimitedStream, ContentLength) {
  struct testCase {
    std::string name;
    int64_t contentLength;
    Bytes in;
    size_t want;  // body bytes read
    Error err;
    bool reset;  // both directions reset with H3_MESSAGE_ERROR
  };
  // An empty frame after the limit is harmless, as the stream reads past it. In the last case the
  // framing error wins over the short length: the stream reports errTruncatedFrame instead of
  // ErrEOF, so the length check does not fire and nothing is reset.
  const testCase cases[] = {
      {"exact", 5, data({1, 2, 3, 4, 5}), 5, ErrEOF, false},
      {"exact in two frames with trailers", 5, cat({data({1, 2}), data({3, 4, 5}), trailers(3)}), 5,
       ErrEOF, false},
      {"exact, then an empty DATA frame", 5, cat({data({1, 2, 3, 4, 5}), data({})}), 5, ErrEOF,
       false},
      {"zero", 0, {}, 0, ErrEOF, false},
      {"one byte too many in the frame", 5, data({1, 2, 3, 4, 5, 6}), 5, errTooMuchData, true},
      {"a further DATA frame", 5, cat({data({1, 2, 3, 4, 5}), data({6})}), 5, errTooMuchData, true},
      {"data where none was declared", 0, data({1}), 0, errTooMuchData, true},
      {"short", 5, data({1, 2, 3}), 3, errTooLittleData, true},
      {"nothing of five", 5, {}, 0, errTooLittleData, true},
      {"short, ended inside a frame", 5, {0x00, 0x05, 1, 2}, 2, errTruncatedFrame, false},
  };
  for (const testCase& c : cases) {
    for (size_t bufLen : {size_t(1), size_t(10)}) {
      for (bool endWithData : {true, false}) {
        SCOPED_TRACE(c.name + ", buffer " + std::to_string(bufLen));
        fixture f(c.in, SIZE_MAX, endWithData);
        auto body = newLengthLimitedStream(f.str, c.contentLength);
        auto [got, err] = readAll(*body, bufLen);
        EXPECT_EQ(got.size(), c.want);
        EXPECT_EQ(err, c.err) << err.message();
        // One entry per direction, so a second reset during the same drain would show up as a
        // longer list.
        const std::vector<StreamErrorCode> codes =
            c.reset ? std::vector<StreamErrorCode>{ErrCodeMessageError}
                    : std::vector<StreamErrorCode>{};
        EXPECT_EQ(f.quic->readCancels, codes);
        EXPECT_EQ(f.quic->writeCancels, codes);
        // A violation stays: every further read fails at once, and nothing is reset again.
        if (c.reset) {
          Bytes buf(10);
          IOResult r = body->Read(buf);
          EXPECT_EQ(r.n, 0u);
          EXPECT_EQ(r.err, c.err);
          EXPECT_EQ(body->checkContentLengthViolation(), c.err);
          EXPECT_EQ(f.quic->readCancels.size(), 1u);
        }
      }
    }
  }
}

// The limit clamps the 10-byte buffer to 5, and the sixth byte left in the frame reveals the
// excess within the same call. A caller must therefore use the count even when an error is set.
TEST(LengthLimitedStream, TheReadThatReachesTheLimitGivesItsBytesWithTheError) {
  fixture f(data({1, 2, 3, 4, 5, 6}));
  auto body = newLengthLimitedStream(f.str, 5);
  Bytes buf(10);
  IOResult r = body->Read(buf);
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(r.err, errTooMuchData);
}

TEST(Body, CloseStopsReadingWithRequestCancelled) {
  fixture f(data({1, 2}));
  auto b = newRequestBody(f.str);
  Bytes buf(10);
  EXPECT_EQ(b->Read(buf).n, 2u);
  EXPECT_FALSE(b->Close());
  // The code travels from the body through the forwarding stream to the fake one, so this also
  // covers the forwarded CancelRead.
  EXPECT_EQ(f.quic->readCancels, std::vector<StreamErrorCode>{ErrCodeRequestCanceled});
  EXPECT_EQ(b->StreamID(), 4);
}

}  // namespace
}  // namespace quic::http3
