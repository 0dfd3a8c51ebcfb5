/*
 * Drives responseWriter as a handler would and checks what reaches the stream. A typical test
 * builds a fixture, sets headers or a status, writes, calls FlushError and parses the stream's
 * bytes back into frames. The flush comes before the comparison because the final header and small
 * bodies stay in the writer until then. The last two tests use a stream that notes the size and
 * address of its writes, which shows buffering, copying and failures.
 */
#include "http3/response_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http3/fake_stream_test.h"
#include "http3/server_frames_test.h"
#include "platform/http/errors.h"

namespace quic::http3 {
namespace {

namespace http = platform::http;
using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// str is declared before w because members are initialised in declaration order and w is built
// from it. frames() parses what has been written so far, so a test may call it between steps.
struct fixture {
  std::shared_ptr<fakeStream> str = std::make_shared<fakeStream>();
  std::unique_ptr<responseWriter> w;
  explicit fixture(bool head = false) : w(newResponseWriter(str, utils::Logger(), head)) {}
  std::vector<sentFrame> frames() const { return sentFrames(str->written); }
};

// The exact bytes of a final HEADERS frame without a Date: the status alone, as an indexed
// static-table line where the table has it.
TEST(ResponseWriter, StatusEncodings) {
  struct row {
    int status;
    Bytes want;
  };
  // Each want is a whole frame: type 0x01, payload length, two prefix bytes of the field section,
  // then the status line. An indexed static line is 0xc0 plus the index, so 0xd9 is index 25.
  // Index 71 does not fit the six bits: 0xff stands for 63, the next byte adds 8, and the payload
  // length becomes 4.
  for (const row& r : std::vector<row>{
           {200, {0x01, 0x03, 0x00, 0x00, 0xd9}},
           {404, {0x01, 0x03, 0x00, 0x00, 0xdb}},
           {304, {0x01, 0x03, 0x00, 0x00, 0xda}},
           {503, {0x01, 0x03, 0x00, 0x00, 0xdc}},
           {500, {0x01, 0x04, 0x00, 0x00, 0xff, 0x08}},  // index 71
       }) {
    SCOPED_TRACE(r.status);
    fixture f;
    f.w->Header().SetValues("Date", {});  // an empty Date key suppresses the field
    f.w->WriteHeader(r.status);
    ASSERT_FALSE(f.w->FlushError());
    EXPECT_EQ(f.str->written, r.want);
  }
}

TEST(ResponseWriter, InformationalThenFinal) {
  fixture f;
  f.w->Header().Set("Link", "</style.css>; rel=preload");
  f.w->WriteHeader(103);
  EXPECT_EQ(f.frames().size(), 1u);  // sent at once
  // Date enters the map only with a final status, which is why the 103 frame lacks it. Link stays
  // in the map after the 103.
  f.w->WriteHeader(200);
  ASSERT_FALSE(f.w->Write(bytes("hi")).err);
  ASSERT_FALSE(f.w->FlushError());
  auto fr = f.frames();
  ASSERT_EQ(fr.size(), 3u);
  EXPECT_EQ(fr[0].field(":status"), "103");
  EXPECT_FALSE(fr[0].has("date"));
  EXPECT_EQ(fr[0].field("link"), "</style.css>; rel=preload");
  EXPECT_EQ(fr[1].field(":status"), "200");
  EXPECT_TRUE(fr[1].has("date"));
  EXPECT_EQ(fr[2].type, 0u);
  EXPECT_EQ(bodyOf(fr), "hi");
  // The final status stays.
  f.w->WriteHeader(404);
  EXPECT_EQ(f.w->status(), 200);
}

TEST(ResponseWriter, StatusesWithoutBody) {
  // The refused write leaves the counter at 0, unlike one past a declared length, which is
  // counted. It is not a stream failure, so the flush still succeeds and sends the HEADERS frame
  // alone.
  for (int status : {204, 304}) {
    SCOPED_TRACE(status);
    fixture f;
    f.w->WriteHeader(status);
    IOResult r = f.w->Write(bytes("abc"));
    EXPECT_EQ(r.err, http::ErrBodyNotAllowed);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(f.w->bytesWritten(), 0);
    ASSERT_FALSE(f.w->FlushError());
    auto fr = f.frames();
    ASSERT_EQ(fr.size(), 1u);
    EXPECT_EQ(fr[0].field(":status"), std::to_string(status));
  }
}

TEST(ResponseWriter, DeclaredLengths) {
  // refused runs parallel to writes. numWritten includes refused bytes and body does not: in the
  // "beyond" row "cd" takes the count from 2 to 4, past the declared 3, so it is refused whole and
  // the body stays "ab".
  struct row {
    const char* name;
    std::string contentLength;
    std::vector<std::string> writes;
    std::vector<bool> refused;
    int64_t numWritten;
    std::string body;
    bool keepsField;
  };
  for (const row& r : std::vector<row>{
           {"within", "4", {"ab", "cd"}, {false, false}, 4, "abcd", true},
           {"beyond", "3", {"ab", "cd"}, {false, true}, 4, "ab", true},
           // A declared 0 is a length like any other, not "none".
           {"declared zero", "0", {"a"}, {true}, 1, "", true},
           {"declared zero, empty write", "0", {""}, {false}, 0, "", true},
           {"malformed", "abc", {"abcdef"}, {false}, 6, "abcdef", false},
           {"negative", "-1", {"abcdef"}, {false}, 6, "abcdef", false},
       }) {
    SCOPED_TRACE(r.name);
    fixture f;
    f.w->Header().Set("Content-Length", r.contentLength);
    for (size_t i = 0; i < r.writes.size(); i++) {
      IOResult res = f.w->Write(bytes(r.writes[i]));
      EXPECT_EQ(res.err == http::ErrContentLength, r.refused[i]) << i;
      EXPECT_EQ(res.n, r.refused[i] ? 0 : r.writes[i].size());
    }
    EXPECT_EQ(f.w->bytesWritten(), r.numWritten);
    ASSERT_FALSE(f.w->FlushError());
    auto fr = f.frames();
    EXPECT_EQ(bodyOf(fr), r.body);
    // A value that does not parse leaves the map and sets no limit, so the last two rows accept
    // all 6 bytes and send no field.
    EXPECT_EQ(fr[0].has("content-length"), r.keepsField);
  }
}

TEST(ResponseWriter, SniffsTheContentTypeOfTheFirstWrite) {
  struct row {
    const char* name;
    std::function<void(http::Header&)> setup;
    std::string want;
  };
  // The body is the same for each row, so the header map alone decides the result. Encoded bytes
  // say nothing about the type of the content, hence the empty want.
  for (const row& r : std::vector<row>{
           {"html", [](http::Header&) {}, "text/html; charset=utf-8"},
           {"set by the handler", [](http::Header& h) { h.Set("Content-Type", "text/x-mine"); },
            "text/x-mine"},
           {"encoded", [](http::Header& h) { h.Set("Content-Encoding", "gzip"); }, ""},
       }) {
    SCOPED_TRACE(r.name);
    fixture f;
    r.setup(f.w->Header());
    ASSERT_FALSE(f.w->Write(bytes("<!DOCTYPE html><html><body>x</body></html>")).err);
    ASSERT_FALSE(f.w->FlushError());
    EXPECT_EQ(f.frames()[0].field("content-type"), r.want);
  }
}

TEST(ResponseWriter, EmptyWritesAreEmptyDataFrames) {
  fixture f;
  f.w->WriteHeader(200);
  ASSERT_FALSE(f.w->Write({}).err);
  EXPECT_TRUE(f.str->written.empty());  // buffered
  ASSERT_FALSE(f.w->FlushError());
  auto fr = f.frames();
  ASSERT_EQ(fr.size(), 2u);
  EXPECT_EQ(fr[1].type, 0u);
  EXPECT_TRUE(fr[1].payload.empty());
}

TEST(ResponseWriter, InvalidStatusesFault) {
  // 0 is the writer's own mark for "no status yet", but as an argument it faults like the other
  // values outside 100-999.
  for (int status : {99, 1000, -1, 0}) {
    fixture f;
    try {
      f.w->WriteHeader(status);
      ADD_FAILURE() << status << " accepted";
    } catch (const http::HandlerFault& e) {
      EXPECT_EQ(e.value().message(), "invalid WriteHeader code " + std::to_string(status));
    }
  }
  fixture f;
  f.w->WriteHeader(999);
  EXPECT_EQ(f.w->status(), 999);
}

TEST(ResponseWriter, HeadResponsesCarryNoContent) {
  fixture f(/*head=*/true);
  f.w->Header().Set("Content-Length", "5");
  // These 5 bytes reach the declared length exactly. The next one makes 6 and is refused, yet
  // bytesWritten includes it.
  EXPECT_EQ(f.w->Write(bytes("hello")).n, 5u);
  EXPECT_EQ(f.w->Write(bytes("!")).err, http::ErrContentLength);  // still checked
  ASSERT_FALSE(f.w->FlushError());
  auto fr = f.frames();
  ASSERT_EQ(fr.size(), 1u);
  EXPECT_EQ(fr[0].field("content-length"), "5");
  EXPECT_EQ(f.w->bytesWritten(), 6);
}

// A stream that records each write's size and where its bytes were, to see copies.
class recordingStream final : public writeOnlyStream {
 public:
  struct write {
    const uint8_t* data;
    size_t size;
  };
  std::vector<write> writes;
  std::vector<uint8_t> bytes;
  size_t failAt = SIZE_MAX;  // writes that would pass this many bytes fail

  IOResult Write(std::span<const uint8_t> p) override {
    // A write over the limit is refused whole: nothing is recorded and the count returned is 0.
    if (bytes.size() + p.size() > failAt) return {0, ErrClosed};
    writes.push_back({p.data(), p.size()});
    bytes.insert(bytes.end(), p.begin(), p.end());
    return {p.size(), nullptr};
  }
};

TEST(ResponseWriter, SmallWritesCoalesceAndLargeOnesGoStraightThrough) {
  auto str = std::make_shared<recordingStream>();
  auto w = newResponseWriter(str, utils::Logger());
  w->WriteHeader(200);
  for (int i = 0; i < 100; i++)
    ASSERT_FALSE(w->Write(bytes("0123456789")).err);
  // 100 frames of 12 bytes: nothing has left the buffer yet.
  EXPECT_TRUE(str->writes.empty());
  const std::vector<uint8_t> big(300000, 'x');
  ASSERT_FALSE(w->Write(big).err);
  ASSERT_FALSE(w->FlushError());
  // HEADERS, the buffered small frames, the big frame's header, the big payload itself.
  ASSERT_EQ(str->writes.size(), 4u);
  // Each small frame is 10 payload bytes behind a 2-byte header, so 100 of them make 1200. The big
  // frame does not fit behind them, so they leave first, as one write.
  EXPECT_EQ(str->writes[1].size, 1200u);
  EXPECT_EQ(str->writes[3].data, big.data());  // not copied
  EXPECT_EQ(str->writes[3].size, big.size());
  auto fr = sentFrames(str->bytes);
  EXPECT_EQ(fr.size(), 1u + 100u + 1u);
  EXPECT_EQ(bodyOf(fr).size(), 1000u + big.size());

  // Into a buffer that holds data, a write that does not fit sends the buffer first.
  auto str2 = std::make_shared<recordingStream>();
  auto w2 = newResponseWriter(str2, utils::Logger());
  ASSERT_FALSE(w2->Write(bytes("abc")).err);
  // 4092 bytes need a 3-byte frame header, 4095 in all. That fits an empty 4096-byte buffer, but
  // not one already holding the 5 bytes of the first frame, since 5 + 4095 = 4100.
  const std::vector<uint8_t> mid(4092, 'y');
  ASSERT_FALSE(w2->Write(mid).err);
  EXPECT_EQ(str2->writes.size(), 2u);  // HEADERS, then the 5-byte frame
  ASSERT_FALSE(w2->FlushError());
  EXPECT_EQ(str2->writes.size(), 3u);  // the 4092-byte frame was buffered
  EXPECT_EQ(bodyOf(sentFrames(str2->bytes)), "abc" + std::string(4092, 'y'));
}

TEST(ResponseWriter, AWriteFailureSticks) {
  auto str = std::make_shared<recordingStream>();
  str->failAt = 10;
  auto w = newResponseWriter(str, utils::Logger());
  w->Header().SetValues("Date", {});
  // 5000 bytes cannot pass a limit of 10, so this write fails whichever of its pieces meets the
  // limit first. The 1-byte write after it would otherwise just be buffered and succeed, so its
  // error shows that the first failure is kept.
  const std::vector<uint8_t> big(5000, 'x');
  IOResult r = w->Write(big);
  EXPECT_EQ(r.err, ErrClosed);
  EXPECT_EQ(w->Write(bytes("a")).err, ErrClosed);
  EXPECT_EQ(w->FlushError(), ErrClosed);
}

}  // namespace
}  // namespace quic::http3
