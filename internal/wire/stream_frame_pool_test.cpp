// The STREAM-frame pool under concurrent use (also run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "internal/protocol/params.h"
#include "internal/wire/stream_frame.h"

namespace quic::wire {
namespace {

TEST(StreamFramePool, ConcurrentUseBalances) {
  constexpr int threads = 4;
  constexpr int rounds = 2000;
  const auto before = GetStreamFramePoolStats();
  // Frames handed from one thread to another, as from a connection's event loop to the
  // application's reader.
  std::mutex mu;
  std::vector<StreamFramePtr> handoff;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < rounds; i++) {
          StreamFramePtr f = GetStreamFrame();
          f->StreamID = t;
          f->Data.assign(size_t(protocol::MaxPacketBufferSize), uint8_t(i));
          StreamFramePtr taken;
          {
            std::lock_guard lock(mu);
            handoff.push_back(std::move(f));
            if (handoff.size() > 16) {
              taken = std::move(handoff.front());
              handoff.erase(handoff.begin());
            }
          }
          // Dropped outside the lock, on a thread that did not take it.
        }
      });
    }
  }
  handoff.clear();
  const auto after = GetStreamFramePoolStats();
  EXPECT_EQ(after.Gets - before.Gets, uint64_t(threads * rounds));
  EXPECT_EQ(after.Puts - before.Puts, uint64_t(threads * rounds));
}

}  // namespace
}  // namespace quic::wire
