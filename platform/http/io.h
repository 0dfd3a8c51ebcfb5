#pragma once
// The byte-stream interfaces that request and response bodies, the gzip decoder and the
// response writer are seen through.
//
// They follow the reading conventions of the QUIC streams: a read may return data together
// with an error (the last bytes with platform::base::ErrEOF), and a read that returns neither
// data nor an error is allowed but says nothing.

#include <cstdint>
#include <span>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace platform::http {

using base::Error;
using base::IOResult;

// A source of bytes. End of data is ErrEOF, with or without the last bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual IOResult Read(std::span<uint8_t> p) = 0;
};

// A body: a reader that is closed by whoever holds it once it is done with it. Close releases
// what the body holds (for a request stream: stops reading it); reads after Close fail.
class ReadCloser : public Reader {
 public:
  [[nodiscard]] virtual Error Close() = 0;
};

}  // namespace platform::http
