// Events per second through qlog tracers into trace files: a client's 1-RTT traffic, one
// packet_sent (ACK + STREAM) and one packet_received (ACK + STREAM) per iteration, from one
// trace and from 8 traces on 8 threads at once (8 connections on 8 loop threads). The frame
// lists are built per call, as the connection builds them.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/utils/rtt_stats.h"
#include "interop/utils/file.h"
#include "interop/utils/qlog.h"
#include "qlog/qlog.h"

namespace quic::interop::utils {
namespace {

namespace fs = std::filesystem;

void drive(benchmark::State& state, logging::ConnectionTracer& t) {
  const auto dcid = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  wire::AckFrame ack{
      .AckRanges = {{.Smallest = 1000, .Largest = 1010}, {.Smallest = 990, .Largest = 995}},
      .DelayTime = std::chrono::microseconds(250)};
  int64_t pn = 0;
  for (auto _ : state) {
    logging::ShortHeader sent{.DestConnectionID = dcid,
                              .PacketNumber = pn,
                              .PacketNumberLen = 2,
                              .KeyPhase = protocol::KeyPhaseZero};
    std::vector<logging::Frame> out;
    out.reserve(1);
    out.push_back(logging::StreamFrame{.StreamID = 0, .Offset = pn * 1200, .Length = 1200});
    t.SentShortHeaderPacket(sent, 1252, &ack, std::move(out));

    logging::ShortHeader received = sent;
    std::vector<logging::Frame> in;
    in.reserve(2);
    in.push_back(wire::AckFrame{.AckRanges = {{.Smallest = 0, .Largest = pn}}});
    in.push_back(logging::StreamFrame{.StreamID = 0, .Offset = pn * 1200, .Length = 1200});
    t.ReceivedShortHeaderPacket(received, 1252, std::move(in));
    pn++;
  }
  state.SetItemsProcessed(2 * state.iterations());
}

// Through the production factory: a file in QLOGDIR.
void BM_TraceFile(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "corvane-qlog-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  setenv("QLOGDIR", dir.c_str(), 1);
  auto t = NewQLOGConnectionTracer({}, protocol::PerspectiveClient,
                                   protocol::ParseConnectionID(std::vector<uint8_t>{0xab, 0xcd}));
  drive(state, *t);
  t->Close();
  uint64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir))
    bytes += fs::file_size(e.path());
  state.counters["bytes_per_event"] = double(bytes) / double(2 * state.iterations());
  fs::remove_all(dir);
  unsetenv("QLOGDIR");
}
BENCHMARK(BM_TraceFile)->UseRealTime();

// 8 traces written from 8 threads at once; items per second are those of all threads.
void BM_TraceFileParallel(benchmark::State& state) {
  // Each thread its own directory and trace: the threads' set-up runs in no particular order.
  std::string tmpl = (fs::temp_directory_path() / "corvane-qlog-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  auto f = OpenFile(dir + "/trace.qlog", O_RDWR | O_CREAT | O_EXCL, 0666);
  auto t = qlog::NewConnectionTracer(
      std::move(*f), protocol::PerspectiveClient,
      protocol::ParseConnectionID(std::vector<uint8_t>{uint8_t(state.thread_index())}));
  drive(state, *t);
  t->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_TraceFileParallel)->Threads(8)->UseRealTime();

// The same into /dev/null: the cost without the file system.
void BM_TraceDevNull(benchmark::State& state) {
  auto f = OpenFile("/dev/null", O_WRONLY, 0);
  auto t = qlog::NewConnectionTracer(std::move(*f), protocol::PerspectiveClient,
                                     protocol::ParseConnectionID(std::vector<uint8_t>{0xab}));
  drive(state, *t);
  t->Close();
}
BENCHMARK(BM_TraceDevNull)->UseRealTime();

}  // namespace
}  // namespace quic::interop::utils
