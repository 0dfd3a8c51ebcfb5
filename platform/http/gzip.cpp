/*
 * Decompresses gzip data pulled from another Reader by running zlib's inflate straight into the
 * caller's buffer. New loads input and decodes only to the end of the first header; Read then
 * resumes the same z_stream from wherever its input stands. Both get compressed bytes through
 * fill, which does nothing while unread bytes remain and records the end or failure of the source.
 * Once err_ or done_ is set, Read answers from it without calling zlib again.
 */
#include "platform/http/gzip.h"

#include <zlib.h>

#include <cstring>

namespace platform::http {

const Error ErrGzipHeader = base::NewError("gzip: invalid header");
const Error ErrGzipChecksum = base::NewError("gzip: invalid checksum");

namespace {

constexpr size_t kInputSize = 32 * 1024;
// windowBits for inflateInit2: the largest window, gzip wrapper only.
constexpr int kGzipOnly = 16 + MAX_WBITS;

}  // namespace

// zlib's inner state keeps a pointer back to its z_stream, so the stream must stay at one address;
// it lives on the heap for the reader's whole life.
struct GzipReader::state {
  z_stream s{};
  gz_header head{};
  bool initialised = false;
};

GzipReader::GzipReader(Reader& src) : src_(src), z_(std::make_unique<state>()), in_(kInputSize) {}

GzipReader::~GzipReader() {
  if (z_->initialised) inflateEnd(&z_->s);
}

bool GzipReader::fill() {
  z_stream& s = z_->s;
  while (s.avail_in == 0) {
    if (srcEOF_) return false;
    IOResult r = src_.Read(in_);
    s.next_in = in_.data();
    s.avail_in = static_cast<uInt>(r.n);
    // Bytes may arrive together with ErrEOF: the loop then ends with true, and only the next call
    // on an empty buffer returns false.
    if (r.err) {
      srcEOF_ = true;
      if (!base::Is(r.err, base::ErrEOF)) {
        err_ = r.err;
        return false;
      }
    }
  }
  return true;
}

namespace {

// The error for an inflate failure.
Error inflateError(const z_stream& s, int rc) {
  if (rc == Z_MEM_ERROR) return base::NewError("gzip: out of memory");
  if (s.msg != nullptr) {
    // zlib's texts for a gzip wrapper that fails its checks.
    if (std::strcmp(s.msg, "incorrect header check") == 0 ||
        std::strcmp(s.msg, "unknown compression method") == 0 ||
        std::strcmp(s.msg, "unknown header flags set") == 0 ||
        std::strcmp(s.msg, "header crc mismatch") == 0) {
      return ErrGzipHeader;
    }
    if (std::strcmp(s.msg, "incorrect data check") == 0 ||
        std::strcmp(s.msg, "incorrect length check") == 0) {
      return ErrGzipChecksum;
    }
    return base::Errorf("gzip: {}", s.msg);
  }
  return base::Errorf("gzip: inflate failed ({})", rc);
}

}  // namespace

base::Result<std::unique_ptr<GzipReader>> GzipReader::New(Reader& src) {
  std::unique_ptr<GzipReader> g(new GzipReader(src));
  z_stream& s = g->z_->s;
  if (inflateInit2(&s, kGzipOnly) != Z_OK) return base::NewError("gzip: cannot initialise");
  g->z_->initialised = true;
  inflateGetHeader(&s, &g->z_->head);
  // Z_BLOCK stops right after the header, before the first block is decoded, so no output
  // space is needed; the first Read goes on from there.
  uint8_t none = 0;
  bool any = false;
  while (g->z_->head.done == 0) {
    if (!g->fill()) {
      if (g->err_) return g->err_;
      return any ? base::ErrUnexpectedEOF : base::ErrEOF;
    }
    any = true;
    // inflate rejects a null next_out even when avail_out is 0, so it gets the address of a dummy
    // byte. Read sets both fields again before it calls inflate.
    s.next_out = &none;
    s.avail_out = 0;
    int rc = inflate(&s, Z_BLOCK);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return inflateError(s, rc);
  }
  return g;
}

IOResult GzipReader::Read(std::span<uint8_t> p) {
  if (err_) return {0, err_};
  if (done_) return {0, base::ErrEOF};
  // With no room for output the loop below could never produce a byte, so an empty span returns
  // here.
  if (p.empty()) return {};
  z_stream& s = z_->s;
  s.next_out = p.data();
  s.avail_out = static_cast<uInt>(std::min<size_t>(p.size(), UINT32_MAX));
  const uInt start = s.avail_out;
  auto produced = [&] { return static_cast<size_t>(start - s.avail_out); };
  for (;;) {
    if (s.avail_in == 0 && !fill()) {
      if (!err_) err_ = base::ErrUnexpectedEOF;
      return {produced(), err_};
    }
    int rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // A member ended with a good trailer. Another may follow; otherwise this is the end.
      if (s.avail_in == 0 && !fill()) {
        if (err_) return {produced(), err_};
        done_ = true;
        return {produced(), base::ErrEOF};
      }
      if (inflateReset(&s) != Z_OK) {
        err_ = base::NewError("gzip: cannot reset");
        return {produced(), err_};
      }
      if (produced() > 0) return {produced(), nullptr};
      // The member was empty: go on to the next one instead of returning zero bytes without an
      // error.
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = inflateError(s, rc);
      return {produced(), err_};
    }
    if (produced() > 0) return {produced(), nullptr};
  }
}

}  // namespace platform::http
