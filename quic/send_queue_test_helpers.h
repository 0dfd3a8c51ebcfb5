#pragma once
// Fakes for the send queue and the socket writer: a send connection and a raw connection that
// record what is written, can hold a write until the test lets it go, and fail writes on cue.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "quic/packet_buffer.h"
#include "quic/send_conn.h"
#include "quic/send_queue.h"
#include "quic/sys_conn.h"

namespace quic::testing {

// What the fakes saw written, in order, across all of them that share one log.
struct writeLog {
  struct write {
    std::string who;
    std::vector<uint8_t> bytes;
    protocol::ByteCount size = 0;
  };

  // Blocks each write until release() lets one (or all) through.
  void hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void release(int n = 1) {
    std::lock_guard lock(mu);
    passes += n;
    cv.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  // Waits until a write is blocked in the fake (true) or the time is up.
  bool waitBlocked(int n = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return blocked >= n; });
  }
  bool waitWrites(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return writes.size() >= n; });
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu);
    std::vector<std::string> o;
    for (const auto& w : writes)
      o.push_back(w.who + std::to_string(w.bytes.empty() ? 0 : w.bytes[0]));
    return o;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return writes.size();
  }

  // Called by the fakes on the writer thread.
  Error record(const std::string& who, std::span<const uint8_t> b, protocol::ByteCount size) {
    std::unique_lock lock(mu);
    if (held) {
      blocked++;
      cv.notify_all();
      cv.wait(lock, [&] { return passes > 0 || !held; });
      if (passes > 0) passes--;
      blocked--;
    }
    writes.push_back({who, std::vector<uint8_t>(b.begin(), b.end()), size});
    Error err;
    if (!errors.empty()) {
      err = errors.front();
      errors.pop_front();
    }
    cv.notify_all();
    return err;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int passes = 0;
  int blocked = 0;
  std::vector<write> writes;
  std::deque<Error> errors;  // results of the next writes (null: success)
};

class fakeSendConn final : public sendConn {
 public:
  fakeSendConn(writeLog& log, std::string who) : log_(log), who_(std::move(who)) {}
  Error Close() override { return nullptr; }
  platform::net::Addr LocalAddr() const override { return {}; }
  platform::net::Addr RemoteAddr() const override { return {}; }
  Error Write(std::span<const uint8_t> b, protocol::ByteCount size) override {
    return log_.record(who_, b, size);
  }
  connCapabilities capabilities() const override { return {}; }
  packetInfo info() const override { return {}; }

 private:
  writeLog& log_;
  const std::string who_;
};

// The socket under the writer, for endpoint queues.
class fakeRawConn final : public rawConn {
 public:
  explicit fakeRawConn(writeLog& log) : log_(log) {}
  Error Close() override { return nullptr; }
  platform::net::Addr LocalAddr() const override { return {}; }
  Result<receivedPacket> ReadPacket() override { return ErrClosed; }
  Result<size_t> ReadPackets(std::span<receivedPacket>) override { return ErrClosed; }
  Error SetReadDeadline(monotime) override { return nullptr; }
  Result<size_t> WritePacket(std::span<const uint8_t> b, const platform::net::Addr& addr,
                             std::span<const uint8_t> oob) override {
    {
      std::lock_guard lock(mu_);
      addrs.push_back(addr);
      oobs.emplace_back(oob.begin(), oob.end());
    }
    Error err = log_.record("endpoint", b, protocol::ByteCount(b.size()));
    if (err) return err;
    return b.size();
  }
  connCapabilities capabilities() const override { return {}; }

  std::vector<platform::net::Addr> addrs;
  std::vector<std::vector<uint8_t>> oobs;

 private:
  writeLog& log_;
  std::mutex mu_;
};

// A buffer holding n bytes whose first byte is tag.
inline packetBufferRef bufferOf(uint8_t tag, size_t n = 100) {
  packetBufferRef b = getPacketBuffer();
  b->SetLen(n);
  std::fill(b->Data().begin(), b->Data().end(), tag);
  return b;
}

}  // namespace quic::testing
