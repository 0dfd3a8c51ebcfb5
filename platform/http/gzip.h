#pragma once
// GzipReader: streaming gzip decompression (RFC 1952) over zlib, for response bodies that a
// client asked to be compressed.
//
// Memory is bounded whatever the input: one input buffer of 32 KiB and zlib's state (about
// 44 KiB); output goes straight into the caller's buffer. Concatenated gzip members read as
// one stream, as RFC 1952 allows.
//
// Errors are sticky: after a failure every Read returns the same error.
//   - ErrGzipHeader: the data does not start with a gzip header (or garbage follows a member);
//   - ErrGzipChecksum: a member's CRC-32 or length trailer does not match its data;
//   - "gzip: <zlib's text>": corrupt compressed data;
//   - ErrUnexpectedEOF: the source ended inside a member (a truncated body is never complete);
//   - any error of the source other than ErrEOF, as it is.
//
// Thread safety: one reader task.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/io.h"

namespace platform::http {

extern const Error ErrGzipHeader;    // "gzip: invalid header"
extern const Error ErrGzipChecksum;  // "gzip: invalid checksum"

class GzipReader final : public Reader {
 public:
  // Reads from src until the first member's header is complete. src must outlive the reader
  // and is not closed by it. An empty source gives ErrEOF; a source that ends inside the header
  // ErrUnexpectedEOF.
  [[nodiscard]] static base::Result<std::unique_ptr<GzipReader>> New(Reader& src);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Decompressed bytes; ErrEOF after the last member's trailer when the source ends there.
  IOResult Read(std::span<uint8_t> p) override;

 private:
  struct state;
  explicit GzipReader(Reader& src);
  // Refills the input buffer when it is empty; false at the source's end (or on its error,
  // which is then kept in err_).
  bool fill();

  Reader& src_;
  std::unique_ptr<state> z_;
  std::vector<uint8_t> in_;
  bool srcEOF_ = false;
  bool done_ = false;
  Error err_;
};

}  // namespace platform::http
