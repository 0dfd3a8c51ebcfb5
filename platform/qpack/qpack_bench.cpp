// QPACK encode and decode of a typical request and response field section, in ns per section,
// with the allocations made per section ("allocs"): decoding into a reused vector allocates
// only for strings longer than the small-string buffer that grew, so in steady state none;
// encoding into a reused buffer allocates nothing.

#include <benchmark/benchmark.h>

#include <vector>

#include "platform/qpack/decoder.h"
#include "platform/qpack/encoder.h"
#include "platform/qpack/huffman.h"
#include "platform/testing/allocations.h"

namespace platform::qpack {
namespace {

// The order of these entries matters: huffmanDecode picks the user-agent value by position, so an
// entry added before it means changing that index too.
const std::vector<HeaderField> request = {
    {":method", "GET"},
    {":authority", "localhost:4433"},
    {":scheme", "https"},
    {":path", "/files/index.html"},
    {"sec-ch-ua", "\"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"24\""},
    {"sec-ch-ua-mobile", "?0"},
    {"sec-ch-ua-platform", "\"Linux\""},
    {"upgrade-insecure-requests", "1"},
    {"user-agent",
     "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36"},
    {"accept",
     "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-language", "en-US,en;q=0.9"},
    {"priority", "u=0, i"},
};

const std::vector<HeaderField> response = {
    {":status", "200"},
    {"accept-ranges", "bytes"},
    {"content-length", "10485760"},
    {"content-type", "text/html; charset=utf-8"},
    {"last-modified", "Mon, 21 Oct 2013 20:13:21 GMT"},
    {"date", "Tue, 22 Oct 2013 08:00:00 GMT"},
};

void decode(benchmark::State& state, const std::vector<HeaderField>& fields) {
  std::vector<uint8_t> section;
  AppendFieldSection(section, fields);
  Decoder d;
  std::vector<HeaderField> out;
  // One decode before the loop checks the round trip and also warms up `out`, which gets its
  // elements and string buffers here. Without it the first timed pass would pay for that growth
  // and the steady-state count would not be zero.
  if (d.DecodeFull(section, out) || out != fields) state.SkipWithError("decode failed");
  const uint64_t before = testing::Allocations();
  for (auto _ : state) {
    base::Error err = d.DecodeFull(section, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  // kAvgIterations divides the difference by the iteration count, so 3000 allocations over 1000
  // iterations are reported as 3.
  state.counters["allocs"] = benchmark::Counter(double(testing::Allocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(int64_t(state.iterations() * section.size()));
}

// Uses the overload that returns its result, so each iteration builds a new vector with its
// strings and destroys it at the end of the loop body. The allocation count therefore includes
// what decode saves by keeping `out`.
void decodeFresh(benchmark::State& state, const std::vector<HeaderField>& fields) {
  std::vector<uint8_t> section;
  AppendFieldSection(section, fields);
  Decoder d;
  const uint64_t before = testing::Allocations();
  for (auto _ : state) {
    auto got = d.DecodeFull(section);
    benchmark::DoNotOptimize(got);
  }
  state.counters["allocs"] = benchmark::Counter(double(testing::Allocations() - before),
                                                benchmark::Counter::kAvgIterations);
}

void encode(benchmark::State& state, const std::vector<HeaderField>& fields) {
  std::vector<uint8_t> out;
  // The room is made before the counter is read, and clear() keeps the capacity, so a section of
  // up to 1024 bytes never makes the vector grow inside the loop.
  out.reserve(1024);
  const uint64_t before = testing::Allocations();
  for (auto _ : state) {
    out.clear();
    Encoder e(out);
    for (const HeaderField& f : fields)
      e.WriteField(f.Name, f.Value);
    e.Close();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs"] = benchmark::Counter(double(testing::Allocations() - before),
                                                benchmark::Counter::kAvgIterations);
  // `out` is cleared at the start of an iteration, not at the end, so after the loop it still
  // holds the last section and this is the size of one section.
  state.counters["bytes"] = double(out.size());
}

// Huffman decoding alone, of a long request value; bytes are decoded bytes.
void huffmanDecode(benchmark::State& state) {
  // Entry 8 is user-agent. The view stays valid because `request` lives as long as the program.
  const std::string_view s = request[8].Value;
  std::vector<uint8_t> encoded(HuffmanEncodedLen(s));
  HuffmanEncode(s, encoded);
  std::string out;
  for (auto _ : state) {
    out.clear();
    base::Error err = HuffmanDecode(encoded, out, 1 << 16);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * s.size()));
}

BENCHMARK(huffmanDecode);
// The second argument only names the case in the report (decode/request); the third is the vector
// passed as `fields`.
BENCHMARK_CAPTURE(decode, request, request);
BENCHMARK_CAPTURE(decode, response, response);
BENCHMARK_CAPTURE(decodeFresh, request, request);
BENCHMARK_CAPTURE(decodeFresh, response, response);
BENCHMARK_CAPTURE(encode, request, request);
BENCHMARK_CAPTURE(encode, response, response);

}  // namespace
}  // namespace platform::qpack
