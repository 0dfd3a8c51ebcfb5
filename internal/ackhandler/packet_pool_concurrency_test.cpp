// The record pool is shared by all connections: records taken and returned on many threads at
// once, with frames and handlers that are released when the records go back.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "internal/ackhandler/packet.h"

namespace quic::ackhandler {
namespace {

struct nopHandler : FrameHandler {
  void OnAcked(wire::Frame) override {}
  void OnLost(wire::Frame) override {}
};

TEST(PacketPoolConcurrency, ManyThreadsTakeAndReturnRecords) {
  constexpr int threads = 4;
  constexpr int rounds = 2000;
  auto handler = std::make_shared<nopHandler>();
  std::atomic<int> mismatches{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        std::vector<packet*> held;
        for (int i = 0; i < rounds; i++) {
          packet* p = getPacket();
          if (p->PacketNumber != 0 || !p->Frames.empty()) mismatches++;
          p->PacketNumber = t * rounds + i;
          p->Frames.push_back(Frame{wire::PingFrame{}, handler});
          held.push_back(p);
          if (held.size() == 16) {
            for (packet* q : held)
              putPacket(q);
            held.clear();
          }
        }
        for (packet* q : held)
          putPacket(q);
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(handler.use_count(), 1);
}

}  // namespace
}  // namespace quic::ackhandler
