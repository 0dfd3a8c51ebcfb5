#include "internal/utils/buffered_write_closer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quic::utils {
namespace {

// Records every write; takes at most acceptBytes of each and reports failWith (when that is
// null and it took less: a silent short write).
struct fakeSink : WriteCloser {
  std::vector<std::string> writes;
  Error failWith;
  size_t acceptBytes = SIZE_MAX;
  int closed = 0;

  IOResult Write(std::span<const uint8_t> p) override {
    size_t n = std::min(acceptBytes, p.size());
    writes.emplace_back(p.begin(), p.begin() + long(n));
    return {n, failWith};
  }
  Error Close() override {
    closed++;
    return nullptr;
  }
};

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(BufferedWriteCloser, BuffersUntilFullThenFlushesOnClose) {
  auto owned = std::make_unique<fakeSink>();
  fakeSink* sink = owned.get();
  auto w = NewBufferedWriteCloser(std::move(owned), 8);

  EXPECT_EQ(w->Write(bytes("abc")).n, 3u);
  EXPECT_EQ(w->Write(bytes("defg")).n, 4u);
  EXPECT_TRUE(sink->writes.empty());
  // Fills the buffer: the first 8 bytes go out together, the rest stays buffered.
  IOResult r = w->Write(bytes("hijk"));
  EXPECT_EQ(r.n, 4u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(sink->writes, (std::vector<std::string>{"abcdefgh"}));

  EXPECT_FALSE(w->Close());
  EXPECT_EQ(sink->writes, (std::vector<std::string>{"abcdefgh", "ijk"}));
  EXPECT_EQ(sink->closed, 1);
}

TEST(BufferedWriteCloser, LargeWriteOnEmptyBufferGoesStraightThrough) {
  auto owned = std::make_unique<fakeSink>();
  fakeSink* sink = owned.get();
  auto w = NewBufferedWriteCloser(std::move(owned), 4);
  EXPECT_EQ(w->Write(bytes("0123456789")).n, 10u);
  EXPECT_EQ(sink->writes, (std::vector<std::string>{"0123456789"}));
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(sink->writes.size(), 1u);  // nothing left to flush
}

TEST(BufferedWriteCloser, FlushErrorIsReturnedAndSinkStaysOpen) {
  auto owned = std::make_unique<fakeSink>();
  fakeSink* sink = owned.get();
  auto w = NewBufferedWriteCloser(std::move(owned), 16);
  ASSERT_EQ(w->Write(bytes("trace")).n, 5u);
  const Error diskFull = NewError("no space left on device");
  sink->failWith = diskFull;
  sink->acceptBytes = 0;
  EXPECT_EQ(w->Close(), diskFull);
  EXPECT_EQ(sink->closed, 0);
  // The error sticks for later writes.
  EXPECT_EQ(w->Write(bytes("more")).err, diskFull);
}

TEST(BufferedWriter, ShortWriteKeepsTheRest) {
  // A sink that takes 2 bytes and says why, and one that takes 2 bytes and says nothing.
  for (Error cause : {NewError("partial"), Error()}) {
    fakeSink sink;
    BufferedWriter w(sink, 8);
    ASSERT_EQ(w.Write(bytes("abcdef")).n, 6u);
    sink.failWith = cause;
    sink.acceptBytes = 2;
    Error err = w.Flush();
    EXPECT_EQ(err, cause ? cause : ErrShortWrite);
    EXPECT_EQ(sink.writes.back(), "ab");
    EXPECT_EQ(w.Buffered(), 4u);  // "cdef" kept
  }
}

}  // namespace
}  // namespace quic::utils
