#pragma once
// Test support for the packet handler map: a handler that records what reaches it, and the
// balance of the packet-buffer pools over a test.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/protocol/protocol.h"
#include "platform/base/error.h"
#include "quic/packet_buffer.h"
#include "quic/packet_handler.h"

namespace quic::testing {

class fakeHandler final : public packetHandler {
 public:
  explicit fakeHandler(protocol::Perspective p = protocol::PerspectiveServer) : perspective(p) {}

  void destroy(Error err) override {
    {
      std::lock_guard lock(mu);
      destroyed++;
      destroyErr = err;
    }
    if (onEnd) onEnd();
  }
  protocol::Perspective getPerspective() const override { return perspective; }
  void handlePacket(receivedPacket p) override {
    received.fetch_add(1, std::memory_order_relaxed);
    p.buffer.reset();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mu);
      shutdowns++;
    }
    if (onEnd) onEnd();
  }

  int Destroyed() {
    std::lock_guard lock(mu);
    return destroyed;
  }
  Error DestroyErr() {
    std::lock_guard lock(mu);
    return destroyErr;
  }
  int Shutdowns() {
    std::lock_guard lock(mu);
    return shutdowns;
  }

  const protocol::Perspective perspective;
  std::atomic<int> received{0};
  // Runs at the end of destroy and shutdown, as a connection's close processing would (it
  // removes or replaces its IDs in the map).
  std::function<void()> onEnd;

 private:
  std::mutex mu;
  int destroyed = 0;
  int shutdowns = 0;
  Error destroyErr;
};

// A datagram of n bytes from a pooled buffer.
inline receivedPacket datagram(size_t n, platform::net::Addr from = {}, packetInfo info = {}) {
  receivedPacket p{.buffer = getPacketBuffer(), .remoteAddr = from, .info = info};
  p.buffer->SetLen(n);
  p.data = p.buffer->Data();
  return p;
}

// Buffers taken from the small pool minus those given back, since construction.
struct smallPoolBalance {
  platform::base::PoolStats start = packetBuffer::SmallPoolStats();
  int64_t outstanding() const {
    platform::base::PoolStats s = packetBuffer::SmallPoolStats();
    return int64_t(s.Gets - start.Gets) - int64_t(s.Puts - start.Puts);
  }
};

}  // namespace quic::testing
