// 100 MB through one send stream: the application writes in chunks, the event loop pops STREAM
// frames for ~1200-byte packets and acknowledges each one. Reports throughput and the heap
// allocations per frame (counted by the global operator new of this binary).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "internal/flowcontrol/interface.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/frame.h"
#include "platform/testing/allocations.h"
#include "quic/send_stream.h"

namespace quic {
namespace {

using protocol::ByteCount;

constexpr size_t totalBytes = 100'000'000;
constexpr ByteCount packetRoom = 1200;
constexpr protocol::VersionNumber v = protocol::Version1;

// The connection as the stream sees it: counts announcements so that the event loop can sleep
// until the next one without missing it. inlinePop, when set, pops frames right inside the
// announcement (on the writer's thread).
class benchSender final : public streamSender {
 public:
  void onHasStreamData(protocol::StreamID) override {
    if (inlinePop) {
      inlinePop();
      return;
    }
    {
      std::lock_guard lock(mu);
      announcements++;
    }
    cond.notify_one();
  }
  void onStreamCompleted(protocol::StreamID) override { completed = true; }
  void queueControlFrame(wire::Frame) override {}

  // Waits until an announcement after the count seen.
  void waitAfter(uint64_t seen) {
    std::unique_lock lock(mu);
    cond.wait(lock, [&] { return announcements != seen; });
  }
  uint64_t count() {
    std::lock_guard lock(mu);
    return announcements;
  }

  std::function<void()> inlinePop;
  std::atomic<bool> completed{false};

 private:
  std::mutex mu;
  std::condition_variable cond;
  uint64_t announcements = 0;
};

struct benchStream {
  benchStream() {
    conn = flowcontrol::NewConnectionFlowController(1 << 20, 1 << 20, [] {}, nullptr, rtt, {});
    conn->UpdateSendWindow(ByteCount(1) << 60);
    fc = flowcontrol::NewStreamFlowController(4, *conn, 1 << 20, 1 << 20, ByteCount(1) << 60,
                                              [](protocol::StreamID) {}, rtt, {});
    str = newSendStream(4, newStreamSenderLink(sender), fc);
  }
  // Pops one frame and acknowledges it; false when none came.
  bool popAndAck(bool& more, uint64_t& frames) {
    auto r = str->popStreamFrame(packetRoom, v);
    more = r.hasMoreData;
    if (!r.ok) return false;
    frames++;
    r.frame.Handler->OnAcked(std::move(r.frame.Frame));
    return true;
  }

  utils::RTTStats rtt;
  benchSender sender;
  std::unique_ptr<flowcontrol::connectionFlowControllerI> conn;
  std::shared_ptr<flowcontrol::StreamFlowController> fc;
  std::shared_ptr<sendStream> str;
};

void writeAll(sendStream& s, const std::vector<uint8_t>& chunk) {
  for (size_t off = 0; off < totalBytes; off += chunk.size()) {
    size_t n = std::min(chunk.size(), totalBytes - off);
    IOResult res = s.Write(std::span(chunk).first(n));
    if (res.err || res.n != n) std::abort();
  }
  if (s.Close()) std::abort();
}

void report(benchmark::State& state, uint64_t frames, uint64_t allocs) {
  state.SetBytesProcessed(int64_t(state.iterations() * totalBytes));
  state.counters["frames"] = double(frames) / double(state.iterations());
  state.counters["allocs_per_frame"] = double(allocs) / double(frames);
}

// The writer on an application thread, the event loop on the benchmark thread.
void BM_SendStreamWriteAndPop(benchmark::State& state) {
  std::vector<uint8_t> chunk(size_t(state.range(0)), 0x5a);
  uint64_t frames = 0, allocs = 0;
  for (auto _ : state) {
    benchStream b;
    uint64_t before = platform::testing::Allocations();
    std::jthread writer([&] { writeAll(*b.str, chunk); });
    while (!b.sender.completed) {
      uint64_t seen = b.sender.count();
      bool more = false;
      while (b.popAndAck(more, frames) || more) {
      }
      if (!b.sender.completed) b.sender.waitAfter(seen);
    }
    writer.join();
    allocs += platform::testing::Allocations() - before;
  }
  report(state, frames, allocs);
}
BENCHMARK(BM_SendStreamWriteAndPop)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// Framing cost alone: the "event loop" pops inside the Write's announcement, on the same
// thread, so no thread switches are measured.
void BM_SendStreamWriteAndPopInline(benchmark::State& state) {
  std::vector<uint8_t> chunk(size_t(state.range(0)), 0x5a);
  uint64_t frames = 0, allocs = 0;
  for (auto _ : state) {
    benchStream b;
    benchStream* bp = &b;
    uint64_t* fp = &frames;
    b.sender.inlinePop = [bp, fp] {
      bool more = false;
      while (bp->popAndAck(more, *fp)) {
      }
    };
    uint64_t before = platform::testing::Allocations();
    writeAll(*b.str, chunk);
    bool more = false;
    while (b.popAndAck(more, frames)) {
    }
    allocs += platform::testing::Allocations() - before;
    if (!b.sender.completed) std::abort();
  }
  report(state, frames, allocs);
}
BENCHMARK(BM_SendStreamWriteAndPopInline)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace quic
