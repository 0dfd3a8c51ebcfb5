#pragma once
// Fakes for the tests of the per-type stream maps: a stream that records what the map did to
// it, a control-frame queue that records the frames, and access to a map's waiting openers.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/wire/frame.h"
#include "platform/base/error.h"
#include "quic/incoming_streams_map.h"
#include "quic/outgoing_streams_map.h"

namespace quic {

// A stream as the maps see it. Thread-safe: the maps call it with their lock held, tests read
// it from their own thread.
class fakeMapStream {
 public:
  explicit fakeMapStream(protocol::StreamNum n) : num(n) {}
  const protocol::StreamNum num;

  void closeForShutdown(Error err) {
    std::lock_guard l(mu);
    closeErr = err;
  }
  void updateSendWindow(protocol::ByteCount limit) {
    std::lock_guard l(mu);
    sendWindow = limit;
  }
  Error closed() const {
    std::lock_guard l(mu);
    return closeErr;
  }
  protocol::ByteCount window() const {
    std::lock_guard l(mu);
    return sendWindow;
  }

 private:
  mutable std::mutex mu;
  Error closeErr;
  protocol::ByteCount sendWindow = 0;
};

inline std::shared_ptr<fakeMapStream> newFakeMapStream(protocol::StreamNum n) {
  return std::make_shared<fakeMapStream>(n);
}

// Records the control frames a map queues. Thread-safe.
class fakeControlFrames {
 public:
  void push(wire::Frame f) {
    std::lock_guard l(mu);
    frames.push_back(std::move(f));
  }
  // push as the maps' control-frame operation.
  std::function<void(wire::Frame)> fn() {
    return [this](wire::Frame f) { push(std::move(f)); };
  }
  // The frames of type F queued so far, in order.
  template <class F>
  std::vector<F> all() const {
    std::lock_guard l(mu);
    std::vector<F> out;
    for (const wire::Frame& f : frames) {
      if (const F* p = std::get_if<F>(&f)) out.push_back(*p);
    }
    return out;
  }
  size_t size() const {
    std::lock_guard l(mu);
    return frames.size();
  }

 private:
  mutable std::mutex mu;
  std::vector<wire::Frame> frames;
};

// A mutex-guarded FIFO for handing values (stream numbers, IDs) between test threads.
template <class T>
class lockedQueue {
 public:
  void push(T v) {
    std::lock_guard l(mu);
    q.push_back(std::move(v));
  }
  bool pop(T& v) {
    std::lock_guard l(mu);
    if (q.empty()) return false;
    v = std::move(q.front());
    q.pop_front();
    return true;
  }

 private:
  std::mutex mu;
  std::deque<T> q;
};

struct streamMapsTestPeer {
  template <class T>
  static size_t waiting(const outgoingStreamsMap<T>& m) {
    std::shared_lock l(m.mutex);
    return m.openQueue.size();
  }
  template <class T>
  static protocol::StreamNum maxStream(const outgoingStreamsMap<T>& m) {
    std::shared_lock l(m.mutex);
    return m.maxStream;
  }
  // What SetMaxStream does (raise the limit, wake the first opener), then f, all under the
  // map's lock: the woken opener runs only after f.
  template <class T>
  static void raiseLimitThen(outgoingStreamsMap<T>& m, protocol::StreamNum num,
                             const std::function<void()>& f) {
    std::unique_lock l(m.mutex);
    m.maxStream = num;
    m.blockedSent = false;
    m.wakeFirstWaiter();
    f();
  }
  // Waits (in real time, bounded) until n openers are queued. False when that never happens.
  template <class T>
  static bool awaitWaiting(const outgoingStreamsMap<T>& m, size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waiting(m) != n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
};

}  // namespace quic
