#pragma once
// A QUIC stream for the tests and benchmarks of this package: reads come from a byte string,
// in pieces of at most `chunk` bytes, followed by `end` (ErrEOF, or a reset error); writes are
// recorded. The end comes with the last bytes when `endWithData` is set, as a QUIC stream
// delivers its FIN, else on the read after them.

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "quic/stream_interfaces.h"

namespace quic::http3 {

class fakeStream final : public quic::Stream {
 public:
  explicit fakeStream(std::vector<uint8_t> in = {}) : in(std::move(in)) {}

  std::vector<uint8_t> in;
  size_t pos = 0;
  size_t chunk = SIZE_MAX;
  Error end = ErrEOF;
  bool endWithData = true;

  std::vector<uint8_t> written;
  bool keepWritten = true;  // false: writes are counted, not kept
  size_t writes = 0;
  size_t writtenBytes = 0;
  size_t reads = 0;
  bool closed = false;
  std::vector<StreamErrorCode> readCancels;
  std::vector<StreamErrorCode> writeCancels;

  IOResult Read(std::span<uint8_t> p) override {
    reads++;
    const size_t n = std::min({p.size(), in.size() - pos, chunk});
    if (n > 0) std::memcpy(p.data(), in.data() + pos, n);
    pos += n;
    if (pos == in.size() && (n == 0 || endWithData) && !p.empty()) return {n, end};
    return {n, nullptr};
  }
  // The fake never waits, so both reads are the same.
  IOResult TryRead(std::span<uint8_t> p) override { return Read(p); }
  void SetReadReadyCallback(ReadyCallback) override {}
  IOResult Write(std::span<const uint8_t> p) override {
    writes++;
    writtenBytes += p.size();
    if (keepWritten) written.insert(written.end(), p.begin(), p.end());
    return {p.size(), nullptr};
  }
  void CancelRead(StreamErrorCode code) override { readCancels.push_back(code); }
  void CancelWrite(StreamErrorCode code) override { writeCancels.push_back(code); }
  Error Close() override {
    closed = true;
    return nullptr;
  }
  platform::task::Context Context() override { return {}; }
  Error SetReadDeadline(monotime) override { return nullptr; }
  Error SetWriteDeadline(monotime) override { return nullptr; }
  Error SetDeadline(monotime) override { return nullptr; }
  protocol::StreamID StreamID() const override { return 4; }
};

}  // namespace quic::http3
