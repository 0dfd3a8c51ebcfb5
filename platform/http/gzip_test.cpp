/*
 * Checks the gzip reader against streams made by zlib's own deflate: whole, joined, cut short and
 * damaged. The usual path is to compress bytes from payload, serve them through a scripted source,
 * open a reader with New and drain it with readAll, which returns both the bytes and the error
 * that ended them. That last error matters as much as the data, since ErrEOF may only end a
 * complete stream.
 */
#include "platform/http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

namespace platform::http {
namespace {

using Bytes = std::vector<uint8_t>;

// One deflate call with Z_FINISH must finish the stream, so the output is sized by deflateBound up
// front and cut to total_out afterwards. The result has a 10-byte header without optional fields
// and an 8-byte trailer.
Bytes gzipCompress(const Bytes& in, int level = Z_DEFAULT_COMPRESSION) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&s, in.size()) + 64);
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A source that hands out its bytes at most `step` at a time, with the end of data either
// after the last bytes or together with them.
class chunkedReader final : public Reader {
 public:
  chunkedReader(Bytes data, size_t step, bool eofWithData = false)
      : data_(std::move(data)), step_(step), eofWithData_(eofWithData) {}
  IOResult Read(std::span<uint8_t> p) override {
    size_t n = std::min({p.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, p.begin());
    pos_ += n;
    if (pos_ == data_.size() && (n == 0 || eofWithData_)) return {n, base::ErrEOF};
    return {n, nullptr};
  }

 private:
  Bytes data_;
  size_t step_;
  bool eofWithData_;
  size_t pos_ = 0;
};

// Everything the reader gives, read with reads of `bufSize`, and the error that ended it.
std::pair<Bytes, Error> readAll(Reader& r, size_t bufSize) {
  Bytes out, buf(bufSize);
  // The cap of 1 << 24 reads turns a reader that never reports an error into a failure rather than
  // a hang.
  for (int i = 0; i < 1 << 24; i++) {
    IOResult res = r.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + res.n);
    if (res.err) return {out, res.err};
  }
  return {out, base::NewError("reader never ended")};
}

Bytes payload(size_t n) {
  Bytes b(n);
  // A fixed seed gives the same bytes on every run, so payload(5000) is also the start of
  // payload(70000).
  std::mt19937 rng(42);
  // Half compressible text, half noise, so both stored and Huffman blocks appear.
  for (size_t i = 0; i < n; i++)
    b[i] = i % 4096 < 2048 ? static_cast<uint8_t>('a' + i % 23) : static_cast<uint8_t>(rng());
  return b;
}

// Step 1 splits the header and trailer over many refills, while 1 << 20 exceeds the reader's 32
// KiB buffer, so that buffer sets the chunk size. For size 0 the closing Read gets an empty span
// and still returns ErrEOF, because the reader checks for its end before it checks for an empty
// span.
TEST(GzipReader, RoundTrip) {
  for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(300000)}) {
    for (int level : {Z_NO_COMPRESSION, Z_BEST_SPEED, Z_BEST_COMPRESSION}) {
      for (size_t step : {size_t(1), size_t(7), size_t(1) << 20}) {
        for (bool eofWithData : {false, true}) {
          Bytes plain = payload(size);
          chunkedReader src(gzipCompress(plain, level), step, eofWithData);
          auto g = GzipReader::New(src);
          ASSERT_TRUE(g.ok()) << g.error().message();
          auto [out, err] = readAll(**g, step == 1 ? 5 : 65536);
          EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.message();
          EXPECT_EQ(out, plain) << size << " " << level << " " << step;
          // The end stays the end.
          EXPECT_TRUE(base::Is((*g)->Read(std::span<uint8_t>(out)).err, base::ErrEOF));
        }
      }
    }
  }
}

TEST(GzipReader, ConcatenatedMembersReadAsOne) {
  Bytes a = payload(5000), b = payload(70000);
  Bytes z = gzipCompress(a), zb = gzipCompress(b);
  z.insert(z.end(), zb.begin(), zb.end());
  chunkedReader src(z, 3000);
  auto g = GzipReader::New(src);
  ASSERT_TRUE(g.ok());
  auto [out, err] = readAll(**g, 4096);
  EXPECT_TRUE(base::Is(err, base::ErrEOF));
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(out, a);
}

// A body cut anywhere is never taken as complete.
TEST(GzipReader, TruncatedInputIsAnError) {
  Bytes z = gzipCompress(payload(20000));
  for (size_t cut = 0; cut < z.size(); cut += cut < 40 ? 1 : 97) {
    Bytes part(z.begin(), z.begin() + cut);
    chunkedReader src(part, 512);
    auto g = GzipReader::New(src);
    if (!g.ok()) {
      // Cut inside the 10-byte header.
      EXPECT_LT(cut, 11u);
      // With cut 0 New never sees a byte and returns ErrEOF; with cuts of 1 to 9 it has seen some
      // and returns ErrUnexpectedEOF.
      EXPECT_TRUE(base::Is(g.error(), cut == 0 ? base::ErrEOF : base::ErrUnexpectedEOF))
          << cut << ": " << g.error().message();
      continue;
    }
    auto [out, err] = readAll(**g, 4096);
    EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF)) << cut << ": " << err.message();
  }
  // Cut inside the trailer: every byte is there but the checksum is not.
  Bytes part(z.begin(), z.end() - 1);
  chunkedReader src(part, 512);
  auto g = GzipReader::New(src);
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(base::Is(readAll(**g, 1 << 16).second, base::ErrUnexpectedEOF));
}

TEST(GzipReader, CorruptInput) {
  const Bytes plain = payload(20000);
  const Bytes good = gzipCompress(plain);
  struct corruption {
    const char* name;
    size_t at;  // from the start; SIZE_MAX: the byte before the length trailer
    Error want;
    bool atNew;  // the error comes from New (the header)
  };
  // The trailer is four bytes of CRC-32 and then four of length, so size() - 8 hits the first and
  // size() - 2 the second. XOR with 0x55 changes any byte: the leading 0x1f becomes 0x4a.
  const corruption cases[] = {
      {"magic", 0, ErrGzipHeader, true},
      {"method", 2, ErrGzipHeader, true},
      {"crc", good.size() - 8, ErrGzipChecksum, false},
      {"length", good.size() - 2, ErrGzipChecksum, false},
  };
  for (const auto& c : cases) {
    Bytes z = good;
    z[c.at] ^= 0x55;
    chunkedReader src(z, 4096);
    auto g = GzipReader::New(src);
    if (c.atNew) {
      ASSERT_FALSE(g.ok()) << c.name;
      EXPECT_TRUE(base::Is(g.error(), c.want)) << c.name << ": " << g.error().message();
      continue;
    }
    ASSERT_TRUE(g.ok()) << c.name;
    Error err = readAll(**g, 4096).second;
    EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.message();
    // Sticky.
    uint8_t b[16];
    EXPECT_TRUE(base::Is((*g)->Read(b).err, c.want));
  }

  // Garbage in the compressed data, or after a member.
  Bytes z = good;
  ASSERT_GT(z.size(), 60u);
  // Byte 20 lies past the 10-byte header, so New still succeeds and the failure comes from Read.
  // Which text results depends on where zlib's decoder gives up, so only the prefix is checked.
  for (size_t i = 20; i < 60; i++)
    z.at(i) = 0xff;
  chunkedReader src(z, 4096);
  auto g = GzipReader::New(src);
  ASSERT_TRUE(g.ok());
  Error err = readAll(**g, 4096).second;
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, base::ErrEOF));
  EXPECT_EQ(err.message().rfind("gzip: ", 0), 0u) << err.message();

  Bytes trailing = good;
  // Two bytes are needed: zlib reads both magic bytes before it judges a header, and after a
  // single stray byte the source's end would give ErrUnexpectedEOF instead.
  trailing.push_back('x');
  trailing.push_back('y');
  chunkedReader src2(trailing, 4096);
  auto g2 = GzipReader::New(src2);
  ASSERT_TRUE(g2.ok());
  auto [out, err2] = readAll(**g2, 1 << 16);
  EXPECT_EQ(out, plain);
  EXPECT_TRUE(base::Is(err2, ErrGzipHeader)) << err2.message();
}

TEST(GzipReader, SourceErrorsPassThrough) {
  class failing final : public Reader {
   public:
    explicit failing(Bytes head) : head_(std::move(head)) {}
    IOResult Read(std::span<uint8_t> p) override {
      if (!head_.empty()) {
        size_t n = std::min(p.size(), head_.size());
        std::copy_n(head_.begin(), n, p.begin());
        head_.erase(head_.begin(), head_.begin() + n);
        return {n, nullptr};
      }
      return {0, ErrReset};
    }
    const Error ErrReset = base::NewError("stream reset");

   private:
    Bytes head_;
  };
  Bytes z = gzipCompress(payload(50000));
  // 100 bytes reach past the header, so the error surfaces in Read; the 4 bytes of `early` stop
  // inside it, so there New returns the source's error.
  failing src(Bytes(z.begin(), z.begin() + 100));
  auto g = GzipReader::New(src);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(readAll(**g, 4096).second, src.ErrReset);

  failing early(Bytes(z.begin(), z.begin() + 4));
  auto g2 = GzipReader::New(early);
  ASSERT_FALSE(g2.ok());
  EXPECT_EQ(g2.error(), early.ErrReset);
}

}  // namespace
}  // namespace platform::http
