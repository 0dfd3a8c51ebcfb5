// The file server's read path: a page-cached 100 MB file served into a sink writer, so the
// figure is the server's own cost per byte (open, stat, read into the pooled chunk, hand the
// chunk over), without any transport.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/http/fileserver.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSize = 100 * 1000 * 1000;

class sink final : public ResponseWriter {
 public:
  http::Header& Header() override { return h; }
  void WriteHeader(int code) override { status = code; }
  base::IOResult Write(std::span<const uint8_t> p) override {
    // Touch the data as a transport would (one read per cache line).
    for (size_t i = 0; i < p.size(); i += 64)
      sum += p[i];
    n += p.size();
    return {p.size(), nullptr};
  }
  http::Header h;
  int status = 0;
  size_t n = 0;
  uint64_t sum = 0;
};

// One 100 MB file for all runs, read once so it sits in the page cache; removed at exit.
const fs::path& webRoot() {
  // Never destroyed: the exit handler below still needs it.
  static const fs::path* root = [] {
    char tmpl[] = "/tmp/corvane-fileserver-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    auto* dir = new fs::path(tmpl);
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); i++)
      chunk[i] = static_cast<char>(i * 31);
    std::ofstream f(*dir / "file.bin", std::ios::binary);
    for (size_t left = kFileSize; left > 0;) {
      size_t n = std::min(left, chunk.size());
      f.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    f.close();
    std::atexit([] { fs::remove_all(webRoot()); });
    return dir;
  }();
  return *root;
}

void BM_FileServer100MB(benchmark::State& state) {
  auto server = FileServer(webRoot().string());
  Request r;
  r.Method = "GET";
  r.URL = *ParseRequestURI("/file.bin");
  {
    sink warm;
    server->ServeHTTP(warm, r);
    if (warm.n != kFileSize) state.SkipWithError("short read");
  }
  for (auto _ : state) {
    sink w;
    server->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_FileServer100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A small file: the per-request cost (open, stat, headers, one read).
void BM_FileServerSmallFile(benchmark::State& state) {
  static const bool made = [] {
    std::ofstream f(webRoot() / "small.txt");
    f << std::string(1000, 'x');
    return true;
  }();
  benchmark::DoNotOptimize(made);
  auto server = FileServer(webRoot().string());
  Request r;
  r.Method = "GET";
  r.URL = *ParseRequestURI("/small.txt");
  for (auto _ : state) {
    sink w;
    server->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.sum);
  }
}
BENCHMARK(BM_FileServerSmallFile);

}  // namespace
}  // namespace platform::http
