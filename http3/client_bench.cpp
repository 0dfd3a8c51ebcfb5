// Downloads through the round tripper, the client and the response body over a fake QUIC stream
// whose reads copy from memory (as a QUIC stream copies from its received frames): GB/s of body
// read with 64 KiB and 1 MiB buffers over 16 KiB DATA frames. "allocs" counts allocations per
// body read (the request's own set-up is outside the count).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "http3/client_fakes_test.h"
#include "http3/roundtrip.h"
#include "platform/testing/allocations.h"

namespace quic::http3 {
namespace {

constexpr size_t bodySize = 64 << 20;

// A request stream whose response is a shared byte string; writes are dropped.
class memStream final : public quic::Stream {
 public:
  explicit memStream(std::shared_ptr<const Bytes> in) : in(std::move(in)) {}
  IOResult Read(std::span<uint8_t> p) override {
    const size_t n = std::min(p.size(), in->size() - pos);
    std::memcpy(p.data(), in->data() + pos, n);
    pos += n;
    return {n, pos == in->size() ? ErrEOF : nullptr};
  }
  IOResult TryRead(std::span<uint8_t> p) override { return Read(p); }
  void SetReadReadyCallback(ReadyCallback) override {}
  Error SetReadDeadline(monotime) override { return nullptr; }
  void CancelRead(StreamErrorCode) override {}
  void CancelWrite(StreamErrorCode) override {}
  Error Close() override { return nullptr; }
  platform::task::Context Context() override { return {}; }
  Error SetWriteDeadline(monotime) override { return nullptr; }
  Error SetDeadline(monotime) override { return nullptr; }
  protocol::StreamID StreamID() const override { return 0; }
  IOResult Write(std::span<const uint8_t> p) override { return {p.size(), nullptr}; }

 private:
  std::shared_ptr<const Bytes> in;
  size_t pos = 0;
};

std::shared_ptr<const Bytes> response(size_t frameLen) {
  auto b = std::make_shared<Bytes>(
      headersOf({{":status", "200"}, {"content-length", std::to_string(bodySize)}}));
  b->reserve(bodySize + bodySize / frameLen * 9 + 64);
  for (size_t left = bodySize; left > 0;) {
    const size_t n = std::min(left, frameLen);
    dataFrame{.Length = n}.Append(*b);
    b->insert(b->end(), n, 0x5a);
    left -= n;
  }
  return b;
}

void download(benchmark::State& state) {
  const size_t bufLen = size_t(state.range(0));
  auto in = response(16384);
  auto conn = std::make_shared<fakeConn>();
  conn->anyStream = [in] { return std::make_shared<memStream>(in); };
  RoundTripper rt;
  rt.Dial = [conn](const platform::task::Context&, const std::string&,
                   std::shared_ptr<const platform::tls::Config>,
                   std::shared_ptr<const Config>) -> Result<std::shared_ptr<EarlyConnection>> {
    return std::shared_ptr<EarlyConnection>(conn);
  };
  Bytes buf(bufLen);
  uint64_t allocs = 0, reads = 0;
  for (auto _ : state) {
    platform::http::Request req;
    req.Method = "GET";
    req.URL = *platform::http::ParseURL("https://h/file");
    auto rsp = rt.RoundTrip(req);
    if (!rsp.ok()) {
      state.SkipWithError(rsp.error().message().c_str());
      break;
    }
    const uint64_t before = platform::testing::Allocations();
    size_t total = 0;
    for (;;) {
      IOResult r = rsp->Body->Read(buf);
      total += r.n;
      reads++;
      if (r.err) break;
    }
    allocs += platform::testing::Allocations() - before;
    (void)rsp->Body->Close();
    if (total != bodySize) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bodySize));
  state.counters["allocs"] = double(allocs) / double(reads);
}
BENCHMARK(download)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quic::http3
