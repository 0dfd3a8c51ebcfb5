// Per-packet cost of the sent-packet handler with congestion control: every packet carries
// one STREAM frame with a handler, is recorded, and is acknowledged (or, with a loss rate, lost
// and handed back) two at a time, as a receiver's ACKs would. The binary counts every call of
// the global operator new, so the run also reports allocations per packet in steady state.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "internal/ackhandler/sent_packet_handler.h"
#include "internal/protocol/params.h"
#include "platform/testing/allocations.h"

namespace quic::ackhandler {
namespace {

using namespace std::chrono_literals;
using protocol::Encryption1RTT;

struct countingHandler : FrameHandler {
  uint64_t acked = 0;
  uint64_t lost = 0;
  // The frame goes out of scope here: a STREAM frame returns to its pool.
  void OnAcked(wire::Frame) override { acked++; }
  void OnLost(wire::Frame) override { lost++; }
};

// One connection's sender after the handshake: send a packet every 10 µs, keep 24 packets in
// flight (within the window, so SendMode says SendAny), acknowledge the two oldest after every
// second packet. With lossEvery > 0, every lossEvery-th packet is never acknowledged and is
// declared lost by the reordering threshold.
class sender {
 public:
  explicit sender(int lossEvery)
      : lossEvery(lossEvery),
        handler(newSentPacketHandler(0, protocol::InitialPacketSizeIPv4, rtt, true,
                                     protocol::PerspectiveServer, nullptr, utils::Logger(),
                                     [this] { return now; })),
        frameHandler(std::make_shared<countingHandler>()) {
    handler->DropPackets(protocol::EncryptionInitial);
    handler->DropPackets(protocol::EncryptionHandshake);
    handler->SetHandshakeConfirmed();
    ack.AckRanges.reserve(2);
  }

  void step() {
    now += 10us;
    modes[handler->SendMode(now)]++;
    PacketNumber pn = handler->PopPacketNumber(Encryption1RTT);
    wire::StreamFramePtr f = wire::GetStreamFrame();
    f->StreamID = 4;
    f->Offset = offset;
    offset += 1200;
    streamFrames.push_back(StreamFrame{std::move(f), frameHandler});
    handler->SentPacket(now, pn, protocol::InvalidPacketNumber, std::move(streamFrames),
                        std::move(frames), Encryption1RTT, 1252, false);
    sent++;
    if (lossEvery > 0 && sent % lossEvery == 0) {
      // The receiver never sees this one.
    } else {
      inflight[(head + count++) % inflight.size()] = pn;
    }
    if (count >= 24 && sent % 2 == 0) acknowledgeOldestTwo();
  }

  uint64_t sent = 0;
  std::shared_ptr<countingHandler> handlerStats() const { return frameHandler; }
  std::array<uint64_t, 7> modes{};

 private:
  void acknowledgeOldestTwo() {
    PacketNumber a = inflight[head % inflight.size()];
    PacketNumber b = inflight[(head + 1) % inflight.size()];
    head += 2;
    count -= 2;
    ack.Reset();
    // Skipped numbers and lost packets between the two are not acknowledged.
    if (b == a + 1) {
      ack.AckRanges.push_back({a, b});
    } else {
      ack.AckRanges.push_back({b, b});
      ack.AckRanges.push_back({a, a});
    }
    ack.DelayTime = 0us;
    auto r = handler->ReceivedAck(ack, Encryption1RTT, now);
    if (!r.ok()) std::abort();
  }

  int lossEvery;
  utils::RTTStats rtt;
  monotime now = monotime{} + 1000s;
  std::unique_ptr<sentPacketHandler> handler;
  std::shared_ptr<countingHandler> frameHandler;
  std::vector<StreamFrame> streamFrames;
  std::vector<Frame> frames;
  wire::AckFrame ack;
  std::array<PacketNumber, 64> inflight{};
  size_t head = 0;
  size_t count = 0;
  protocol::ByteCount offset = 0;
};

void BM_SendAndAcknowledge(benchmark::State& state) {
  sender s(int(state.range(0)));
  // Warm up: pools, the history ring and the reused lists reach their working size.
  for (int i = 0; i < 100000; i++)
    s.step();
  const uint64_t allocsBefore = platform::testing::Allocations();
  const uint64_t sentBefore = s.sent;
  for (auto _ : state)
    s.step();
  const uint64_t packets = s.sent - sentBefore;
  state.counters["allocs/packet"] =
      double(platform::testing::Allocations() - allocsBefore) / double(packets == 0 ? 1 : packets);
  state.counters["lost"] = double(s.handlerStats()->lost);
  state.counters["anyMode%"] = 100.0 * double(s.modes[SendAny]) / double(s.sent);
  state.SetItemsProcessed(int64_t(packets));
}
BENCHMARK(BM_SendAndAcknowledge)
    ->Arg(0)
    ->Arg(100)
    ->Iterations(1000000)
    ->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace quic::ackhandler
