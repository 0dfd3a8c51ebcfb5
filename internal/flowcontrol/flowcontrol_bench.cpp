// Per-packet costs of flow control: one STREAM frame received and read, one sent.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "internal/flowcontrol/interface.h"

namespace quic::flowcontrol {
namespace {

using protocol::ByteCount;
constexpr ByteCount packet = 1200;

// Receive a frame, read it, and take the window updates it makes due (as the send path would).
void BM_ReceiveAndRead(benchmark::State& state) {
  utils::RTTStats rtt;
  rtt.UpdateRTT(std::chrono::milliseconds(10), {}, platform::base::Now());
  bool connDue = false, streamDue = false;
  auto conn =
      NewConnectionFlowController(768 << 10, 15 << 20, [&] { connDue = true; }, nullptr, rtt, {});
  auto stream = NewStreamFlowController(0, *conn, 512 << 10, 6 << 20, 0,
                                        [&](protocol::StreamID) { streamDue = true; }, rtt, {});
  ByteCount offset = 0;
  for (auto _ : state) {
    offset += packet;
    if (Error err = stream->UpdateHighestReceived(offset, false)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    stream->AddBytesRead(packet);
    if (streamDue) {
      streamDue = false;
      benchmark::DoNotOptimize(stream->GetWindowUpdate());
    }
    if (connDue) {
      connDue = false;
      benchmark::DoNotOptimize(conn->GetWindowUpdate());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * packet);
}
BENCHMARK(BM_ReceiveAndRead);

// Ask for credit, send a packet, check for blocking; the peer grants more when blocked.
void BM_Send(benchmark::State& state) {
  utils::RTTStats rtt;
  auto conn = NewConnectionFlowController(1 << 20, 1 << 20, [] {}, nullptr, rtt, {});
  auto stream = NewStreamFlowController(0, *conn, 1 << 20, 1 << 20, 1 << 20,
                                        [](protocol::StreamID) {}, rtt, {});
  conn->UpdateSendWindow(1 << 20);
  ByteCount sent = 0;
  for (auto _ : state) {
    ByteCount n = std::min(stream->SendWindowSize(), packet);
    stream->AddBytesSent(n);
    sent += n;
    if (stream->IsNewlyBlocked().first || conn->IsNewlyBlocked().first || n == 0) {
      stream->UpdateSendWindow(sent + (1 << 20));
      conn->UpdateSendWindow(sent + (1 << 20));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * packet);
}
BENCHMARK(BM_Send);

}  // namespace
}  // namespace quic::flowcontrol
