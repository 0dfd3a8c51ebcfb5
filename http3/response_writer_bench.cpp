// The response path: a handler's body written in chunks through the response writer into a
// fake QUIC stream, as the file server writes a file (256 KiB chunks), and smaller chunks for
// comparison. The stream either takes the bytes as they are ("count") or copies them once into
// a scratch buffer as the send stream copies them into STREAM frames ("copy"). GB/s of body;
// "allocs" counts allocations per chunk, the HEADERS frame and the writer included.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "http3/response_writer.h"
#include "http3/server_frames_test.h"
#include "platform/testing/allocations.h"

namespace quic::http3 {
namespace {

constexpr size_t bodySize = 256 << 20;

class sinkStream final : public writeOnlyStream {
 public:
  explicit sinkStream(bool copy) : copy(copy), scratch(1 << 20) {}
  IOResult Write(std::span<const uint8_t> p) override {
    if (copy) {
      for (size_t at = 0; at < p.size(); at += scratch.size()) {
        const size_t n = std::min(scratch.size(), p.size() - at);
        std::memcpy(scratch.data(), p.data() + at, n);
      }
    }
    bytes += p.size();
    writes++;
    return {p.size(), nullptr};
  }

  const bool copy;
  std::vector<uint8_t> scratch;
  size_t bytes = 0;
  size_t writes = 0;
};

void writeBody(benchmark::State& state) {
  const size_t chunk = size_t(state.range(0));
  const bool copy = state.range(1) != 0;
  auto str = std::make_shared<sinkStream>(copy);
  const std::vector<uint8_t> buf(chunk, 0x5a);
  const size_t chunks = bodySize / chunk;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = platform::testing::Allocations();
    auto w = newResponseWriter(str, utils::Logger());
    w->Header().Set("Content-Type", "application/octet-stream");
    for (size_t i = 0; i < chunks; i++) {
      if (w->Write(buf).err) state.SkipWithError("write failed");
    }
    if (w->FlushError()) state.SkipWithError("flush failed");
    w.reset();
    allocs += platform::testing::Allocations() - before;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * chunks * chunk));
  state.counters["allocs"] = double(allocs) / double(state.iterations() * chunks);
  state.counters["writes/chunk"] = double(str->writes) / double(state.iterations() * chunks);
}
BENCHMARK(writeBody)
    ->ArgNames({"chunk", "copy"})
    ->Args({256 << 10, 0})
    ->Args({256 << 10, 1})
    ->Args({16 << 10, 1})
    ->Args({1 << 10, 1})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quic::http3
