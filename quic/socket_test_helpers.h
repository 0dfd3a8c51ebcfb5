#pragma once
// Test support for the socket layer: loopback sockets, a fault-injecting wrapper around a real
// UDP socket, and pool accounting.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/addr.h"
#include "quic/packet_buffer.h"
#include "quic/sys_conn.h"
#include "quic/udp_conn.h"

namespace quic::testing {

inline platform::net::Addr addr(const char* s) { return *platform::net::Addr::Parse(s); }

inline std::shared_ptr<UDPConn> listen(const char* a) {
  auto c = ListenUDP(addr(a));
  if (!c) ADD_FAILURE() << "listen " << a << ": " << c.error().message();
  return c ? *c : nullptr;
}

// Whether this machine has IPv6 on loopback.
inline bool haveIPv6() {
  auto c = ListenUDP(addr("[::1]:0"));
  return c.ok();
}

// The same address with another port (for a wildcard-bound socket: where to send to).
inline platform::net::Addr withPort(const char* ip, uint16_t port) {
  std::string s(ip);
  auto a = addr((s.find(':') != std::string::npos ? "[" + s + "]:0" : s + ":0").c_str());
  sockaddr_storage ss;
  socklen_t len = a.ToSockaddr(ss);
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
  }
  return platform::net::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = uint8_t(seed + i * 7);
  return b;
}

// Buffers of the three pools that are handed out and not yet back.
struct poolBalance {
  int64_t small = 0, large = 0, batch = 0;
  static poolBalance now() {
    auto s = packetBuffer::SmallPoolStats();
    auto l = packetBuffer::LargePoolStats();
    auto b = packetBuffer::BatchPoolStats();
    return {int64_t(s.Gets) - int64_t(s.Puts), int64_t(l.Gets) - int64_t(l.Puts),
            int64_t(b.Gets) - int64_t(b.Puts)};
  }
  friend bool operator==(const poolBalance&, const poolBalance&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const poolBalance& b) {
  return os << "{small " << b.small << ", large " << b.large << ", batch " << b.batch << "}";
}

// Sets an environment variable for the life of the object.
class scopedEnv {
 public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~scopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A real UDP socket whose batch reads and message writes can be changed by a test: the hooks
// run on the calling thread, after the real read and instead of (or before) the real write.
class faultyConn final : public OOBCapablePacketConn {
 public:
  explicit faultyConn(std::shared_ptr<UDPConn> c) : c_(std::move(c)) {}

  // After each successful ReadBatch, with the messages filled.
  std::function<void(std::span<mmsghdr> msgs, int n)> afterRead;
  // Before each WriteMsgUDP; an error returned is the write's result (nothing is sent).
  std::function<Error(std::span<const uint8_t> b, std::span<const uint8_t> oob)> beforeWrite;

  int batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

  Error Close() override { return c_->Close(); }
  platform::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Result<ReadFromResult> ReadFrom(std::span<uint8_t> b) override { return c_->ReadFrom(b); }
  Result<size_t> WriteTo(std::span<const uint8_t> b, const platform::net::Addr& to) override {
    return WriteMsgUDP(b, {}, to);
  }
  Error SetReadDeadline(monotime t) override { return c_->SetReadDeadline(t); }
  int Fd() const override { return c_->Fd(); }
  Error SetReadBuffer(int bytes) override { return c_->SetReadBuffer(bytes); }
  Error SetWriteBuffer(int bytes) override { return c_->SetWriteBuffer(bytes); }
  Result<int> ReadBatch(std::span<mmsghdr> msgs) override {
    auto n = c_->ReadBatch(msgs);
    if (n) {
      std::lock_guard lock(mu_);
      batches_++;
    }
    if (n && afterRead) afterRead(msgs, *n);
    return n;
  }
  Result<size_t> WriteMsgUDP(std::span<const uint8_t> b, std::span<const uint8_t> oob,
                             const platform::net::Addr& to) override {
    if (beforeWrite) {
      if (Error err = beforeWrite(b, oob)) return err;
    }
    return c_->WriteMsgUDP(b, oob, to);
  }

 private:
  std::shared_ptr<UDPConn> c_;
  mutable std::mutex mu_;
  int batches_ = 0;
};

// Whether control data carries a UDP_SEGMENT message.
inline bool hasSegmentSize(std::span<const uint8_t> oob) {
  size_t off = 0;
  while (oob.size() - off >= sizeof(cmsghdr)) {
    cmsghdr h;
    std::memcpy(&h, oob.data() + off, sizeof(h));
    if (h.cmsg_level == 17 && h.cmsg_type == 103) return true;
    if (h.cmsg_len < sizeof(cmsghdr)) return false;
    off += CMSG_ALIGN(h.cmsg_len);
    if (off >= oob.size()) break;
  }
  return false;
}

}  // namespace quic::testing
