// Histories of different connections on different threads share intervalElementPool.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/ackhandler/received_packet_history.h"
#include "internal/protocol/params.h"

namespace quic::ackhandler {
namespace {

TEST(ReceivedPacketHistoryConcurrency, SharedPool) {
  constexpr int threads = 4;
  constexpr int packets = 20000;
  std::vector<std::vector<wire::AckRange>> results(threads);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; t++) {
      workers.emplace_back([t, &results] {
        // Every third number missing: each packet takes a node and, past 32 intervals, evicts
        // one, so nodes move between the pool and the histories all the time.
        receivedPacketHistory h;
        for (int i = 0; i < packets; i++) {
          if (i % 3 != 2) h.ReceivedPacket(i);
          if (i % 500 == 499) h.DeleteBelow(i - 200);
        }
        h.AppendAckRanges(results[t]);
      });
    }
  }
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), size_t(protocol::MaxNumAckRanges));
    for (size_t i = 0; i < r.size(); i++) {
      const protocol::PacketNumber start = packets - 2 - 3 * protocol::PacketNumber(i);
      EXPECT_EQ(r[i], (wire::AckRange{start, start + 1})) << i;
    }
  }
  EXPECT_GT(intervalElementPool->Len(), 0u);
}

}  // namespace
}  // namespace quic::ackhandler
