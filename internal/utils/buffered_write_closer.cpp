#include "internal/utils/buffered_write_closer.h"

#include <algorithm>
#include <cstring>

namespace quic::utils {

const Error ErrShortWrite = NewError("short write");

BufferedWriter::BufferedWriter(Writer& w, size_t size) : wr(w), buf(std::max<size_t>(size, 1)) {}

IOResult BufferedWriter::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  while (p.size() > Available() && !err) {
    size_t m;
    if (n == 0) {
      // Nothing buffered: a large write goes straight to the sink instead of through the
      // buffer in pieces.
      IOResult r = wr.Write(p);
      m = r.n;
      err = r.err;
      if (!err && m < p.size()) err = ErrShortWrite;
    } else {
      m = Available();
      std::memcpy(buf.data() + n, p.data(), m);
      n += m;
      (void)Flush();  // a failure sticks in err
    }
    done += m;
    p = p.subspan(m);
  }
  if (err) return {done, err};
  if (!p.empty()) std::memcpy(buf.data() + n, p.data(), p.size());
  n += p.size();
  return {done + p.size(), nullptr};
}

Error BufferedWriter::Flush() {
  if (err) return err;
  if (n == 0) return nullptr;
  IOResult r = wr.Write(std::span<const uint8_t>(buf.data(), n));
  size_t m = std::min(r.n, n);
  Error e = r.err;
  if (!e && m < n) e = ErrShortWrite;
  if (e) {
    // Keep what the sink did not take at the front of the buffer.
    if (m > 0) std::memmove(buf.data(), buf.data() + m, n - m);
    n -= m;
    err = e;
    return e;
  }
  n = 0;
  return nullptr;
}

namespace {

class bufferedWriteCloser final : public WriteCloser {
 public:
  bufferedWriteCloser(std::unique_ptr<WriteCloser> sink, size_t size)
      : sink(std::move(sink)), writer(*this->sink, size) {}

  IOResult Write(std::span<const uint8_t> p) override { return writer.Write(p); }

  Error Close() override {
    if (Error err = writer.Flush()) return err;
    return sink->Close();
  }

 private:
  std::unique_ptr<WriteCloser> sink;  // declared first: writer refers to it
  BufferedWriter writer;
};

}  // namespace

std::unique_ptr<WriteCloser> NewBufferedWriteCloser(std::unique_ptr<WriteCloser> sink,
                                                    size_t bufferSize) {
  return std::make_unique<bufferedWriteCloser>(std::move(sink), bufferSize);
}

}  // namespace quic::utils
