#pragma once
// Byte sinks, a buffered writer, and the buffered write-closer that trace files are written
// through.
//
// Thread safety: none of these types is safe for concurrent use; the owner serialises calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace quic::utils {

// A byte sink. Write either takes all of p (n == p.size(), no error) or reports why not.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual IOResult Write(std::span<const uint8_t> p) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  [[nodiscard]] virtual Error Close() = 0;
};

class WriteCloser : public Writer, public Closer {};

// Collects small writes in a fixed buffer and passes them to the sink when the buffer fills;
// a write larger than the buffer goes to the sink directly when the buffer is empty. The first
// error of the sink sticks: every later Write and Flush returns it.
class BufferedWriter : public Writer {
 public:
  // w must outlive the writer. size is the buffer's capacity in bytes (at least 1).
  BufferedWriter(Writer& w, size_t size);

  IOResult Write(std::span<const uint8_t> p) override;
  // Passes everything buffered to the sink. A sink that takes fewer bytes than offered without
  // an error gives "short write"; the bytes not taken stay buffered.
  [[nodiscard]] Error Flush();
  // Bytes held in the buffer.
  size_t Buffered() const { return n; }
  size_t Available() const { return buf.size() - n; }

 private:
  Writer& wr;
  std::vector<uint8_t> buf;
  size_t n = 0;
  Error err;
};

// The error of a sink that took fewer bytes than offered without saying why.
extern const Error ErrShortWrite;  // "short write"

// A write-closer that buffers in front of sink, which it owns: writes go to the buffer; Close
// flushes it and then closes the sink. When the flush fails its error is returned and the sink
// is left open. bufferSize is the buffer's capacity in bytes (trace files use 4096).
std::unique_ptr<WriteCloser> NewBufferedWriteCloser(std::unique_ptr<WriteCloser> sink,
                                                    size_t bufferSize);

}  // namespace quic::utils
