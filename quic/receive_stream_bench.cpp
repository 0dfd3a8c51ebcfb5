// 100 MB of pooled ~1200-byte STREAM frames through a receive stream to a reader, in order and
// with each run of 8 frames reversed, the reader in the pushing thread or in a thread of its
// own. Counts the heap allocations per frame (a global operator new in this binary) in the
// steady state: the stream and its flow controllers are made outside the measured part.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "internal/flowcontrol/interface.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/stream_frame.h"
#include "platform/testing/allocations.h"
#include "quic/receive_stream.h"
#include "quic/stream_interfaces.h"

namespace quic {
namespace {

using protocol::ByteCount;

constexpr ByteCount totalBytes = 100 << 20;
constexpr ByteCount frameSize = 1200;
// Small enough that the frames in flight stay within the pool's bound of idle frames (2048).
constexpr ByteCount window = 1 << 20;
constexpr size_t runLength = 8;  // frames per reordered run
constexpr protocol::StreamID streamID = 4;

class nullSender : public streamSender {
 public:
  void onHasStreamData(protocol::StreamID) override {}
  void onStreamCompleted(protocol::StreamID) override { completed.store(true); }
  void queueControlFrame(wire::Frame) override {}
  std::atomic<bool> completed{false};
};

// One stream with its flow controllers; the window update callback sets a flag that the
// pushing side (the event loop) answers with getWindowUpdate.
struct setup {
  setup() {
    conn =
        flowcontrol::NewConnectionFlowController(2 * window, 2 * window, [] {}, nullptr, rtt, {});
    str = newReceiveStream(
        streamID, newStreamSenderLink(sender),
        flowcontrol::NewStreamFlowController(
            streamID, *conn, window, window, 0,
            [this](protocol::StreamID) { updateDue.store(true, std::memory_order_release); }, rtt,
            {}));
  }
  // The event loop's side of flow control: the limit it may send up to.
  ByteCount limit = window;
  void maybeUpdateWindow() {
    if (!updateDue.exchange(false, std::memory_order_acquire)) return;
    (void)conn->GetWindowUpdate();
    if (ByteCount l = str->getWindowUpdate(); l > 0) limit = l;
  }
  void push(ByteCount off) {
    wire::StreamFramePtr f = wire::GetStreamFrame();
    f->StreamID = streamID;
    f->Offset = off;
    const ByteCount len = std::min(frameSize, totalBytes - off);
    f->Data.resize(size_t(len));  // stands for the parser's copy out of the packet
    f->Fin = off + len == totalBytes;
    if (Error err = str->handleStreamFrame(std::move(f))) std::abort();
  }

  utils::RTTStats rtt;
  std::unique_ptr<flowcontrol::connectionFlowControllerI> conn;
  nullSender sender;
  std::atomic<bool> updateDue{false};
  std::shared_ptr<receiveStream> str;
};

// The offsets of frames [first, first + n), in push order.
void runOffsets(size_t first, size_t n, bool reorder, std::vector<ByteCount>& out) {
  out.clear();
  for (size_t i = 0; i < n; i++)
    out.push_back(ByteCount(first + i) * frameSize);
  if (reorder) std::reverse(out.begin(), out.end());
}

const size_t frameCount = size_t((totalBytes + frameSize - 1) / frameSize);

void warmPool() {
  std::vector<wire::StreamFramePtr> frames;
  for (int i = 0; i < 256; i++)
    frames.push_back(wire::GetStreamFrame());
}

// Runs transfer(setup, reorder, reader's buffer) once per iteration on a fresh stream; the
// stream is made and destroyed outside the measured time.
template <class Transfer>
void measure(benchmark::State& state, size_t readBuffer, Transfer transfer) {
  const bool reorder = state.range(0) != 0;
  warmPool();
  std::vector<uint8_t> buf(readBuffer);
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<setup>();
    state.ResumeTiming();
    const uint64_t before = platform::testing::Allocations();
    transfer(*s, reorder, buf);
    allocs += platform::testing::Allocations() - before;
    if (!s->sender.completed.load()) std::abort();
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * totalBytes);
  state.counters["allocs/frame"] =
      double(allocs) / (double(state.iterations()) * double(frameCount));
}

// The reader in the pushing thread: push a run of frames, then read what became readable.
void BM_ReceiveStreamOneThread(benchmark::State& state) {
  std::vector<ByteCount> offs;
  measure(state, 16 << 10, [&offs](setup& s, bool reorder, std::span<uint8_t> buf) {
    ByteCount readPos = 0;
    for (size_t first = 0; first < frameCount; first += runLength) {
      const size_t n = std::min(runLength, frameCount - first);
      runOffsets(first, n, reorder, offs);
      s.maybeUpdateWindow();
      for (ByteCount off : offs)
        s.push(off);
      const ByteCount readTo = std::min(totalBytes, ByteCount(first + n) * frameSize);
      while (readPos < readTo) {
        IOResult r = s.str->Read(buf);
        readPos += ByteCount(r.n);
        if (r.err && r.err != ErrEOF) std::abort();
      }
    }
  });
}
BENCHMARK(BM_ReceiveStreamOneThread)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("reordered")
    ->Unit(benchmark::kMillisecond);

// The reader in the benchmark's thread, the event loop in another that keeps within the flow
// control window, as a connection would.
void BM_ReceiveStreamTwoThreads(benchmark::State& state) {
  measure(state, 64 << 10, [](setup& s, bool reorder, std::span<uint8_t> buf) {
    std::thread eventLoop([&s, reorder] {
      std::vector<ByteCount> offs;
      offs.reserve(runLength);
      for (size_t first = 0; first < frameCount; first += runLength) {
        const size_t n = std::min(runLength, frameCount - first);
        runOffsets(first, n, reorder, offs);
        const ByteCount runEnd = std::min(totalBytes, ByteCount(first + n) * frameSize);
        for (;;) {
          s.maybeUpdateWindow();
          if (runEnd <= s.limit) break;
          std::this_thread::yield();
        }
        for (ByteCount off : offs)
          s.push(off);
      }
    });
    ByteCount readPos = 0;
    for (;;) {
      IOResult r = s.str->Read(buf);
      readPos += ByteCount(r.n);
      if (r.err == ErrEOF) break;
      if (r.err) std::abort();
    }
    eventLoop.join();
    if (readPos != totalBytes) std::abort();
  });
}
BENCHMARK(BM_ReceiveStreamTwoThreads)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("reordered")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quic
