// The receive path's bookkeeping: one 1-RTT packet recorded per iteration, the ACK frame taken
// whenever one is due (every second packet in order, at once after a gap or a reordered packet),
// and the peer confirming our ACKs 64 packets behind. Reports ns per packet, the share of packets
// after which an ACK frame was built, and allocations per packet (a counting operator new):
// the steady state must allocate nothing.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "internal/ackhandler/received_packet_handler.h"
#include "platform/testing/allocations.h"

namespace quic::ackhandler {
namespace {

using namespace std::chrono_literals;

constexpr long packets = 1'000'000;
constexpr long warmUp = 10'000;

class peerConfirming : public sentPacketTracker {
 public:
  protocol::PacketNumber GetLowestPacketNotConfirmedAcked() const override { return lowest; }
  void ReceivedPacket(protocol::EncryptionLevel) override {}
  protocol::PacketNumber lowest = protocol::InvalidPacketNumber;
};

// Arrival order: every number in order, or, in each block of 16, packet 5 arriving after 8
// and, in each block of 64, packet 40 lost.
std::vector<protocol::PacketNumber> arrivals(bool reordered, long n) {
  std::vector<protocol::PacketNumber> order;
  order.reserve(n);
  for (protocol::PacketNumber pn = 0; long(order.size()) < n; pn++) {
    if (!reordered) {
      order.push_back(pn);
      continue;
    }
    if (pn % 16 != 5 && pn % 64 != 40) order.push_back(pn);
    if (pn % 16 == 8) order.push_back(pn - 3);
  }
  return order;
}

void BM_ReceivePackets(benchmark::State& state, bool reordered) {
  const auto order = arrivals(reordered, warmUp + packets);
  peerConfirming sent;
  utils::RTTStats rtt;
  auto handler = newReceivedPacketHandler(sent, rtt, utils::Logger());
  monotime now = monotime{} + 1h;
  long next = 0, acks = 0;
  auto step = [&] {
    const protocol::PacketNumber pn = order[next++];
    now += 1us;
    if (Error err =
            handler->ReceivedPacket(pn, protocol::ECT0, protocol::Encryption1RTT, now, true)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    if (wire::AckFrame* f = handler->GetAckFrame(protocol::Encryption1RTT, true, now)) {
      benchmark::DoNotOptimize(f->AckRanges.data());
      acks++;
      sent.lowest = f->LargestAcked() - 64;
    }
  };
  while (next < warmUp)
    step();
  acks = 0;
  const long before = platform::testing::Allocations();
  for (auto _ : state)
    step();
  state.counters["allocs_per_packet"] = benchmark::Counter(
      double(platform::testing::Allocations() - before), benchmark::Counter::kAvgIterations);
  state.counters["acks_per_packet"] =
      benchmark::Counter(double(acks), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(BM_ReceivePackets, in_order, false)->Iterations(packets);
BENCHMARK_CAPTURE(BM_ReceivePackets, gaps_and_reordering, true)->Iterations(packets);

}  // namespace
}  // namespace quic::ackhandler
