#pragma once
// Fixed-width big-endian fields of packet headers, preferred addresses and Version Negotiation
// packets.
//
// `BigEndian` is the one `ByteOrder`. Calls through `BigEndian` itself bind statically (the
// class is final) and inline; the interface exists for code that takes a byte order.
//
// Thread safety: stateless; any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/bigendian.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::utils {

class ByteOrder {
 public:
  // 2, 3 or 4 one-byte reads, most significant first. The first failing read's error is
  // returned (ErrEOF from a reader that ran out); the bytes read before it are consumed.
  virtual Result<uint16_t> ReadUint16(platform::base::Reader& r) const = 0;
  virtual Result<uint32_t> ReadUint24(platform::base::Reader& r) const = 0;
  virtual Result<uint32_t> ReadUint32(platform::base::Reader& r) const = 0;
  // The first 2, 3 or 4 bytes of b, most significant first; a shorter b is a programming
  // error (fatal).
  virtual uint16_t Uint16(std::span<const uint8_t> b) const = 0;
  virtual uint32_t Uint24(std::span<const uint8_t> b) const = 0;
  virtual uint32_t Uint32(std::span<const uint8_t> b) const = 0;
  // Append 2, 3 or 4 bytes, most significant first (Uint24: the low 24 bits of i).
  virtual void WriteUint16(std::vector<uint8_t>& b, uint16_t i) const = 0;
  virtual void WriteUint24(std::vector<uint8_t>& b, uint32_t i) const = 0;
  virtual void WriteUint32(std::vector<uint8_t>& b, uint32_t i) const = 0;

 protected:
  ~ByteOrder() = default;
};

class bigEndian final : public ByteOrder {
 public:
  Result<uint16_t> ReadUint16(platform::base::Reader& r) const override {
    auto v = readBytes(r, 2);
    if (!v.ok()) return v.error();
    return uint16_t(*v);
  }
  Result<uint32_t> ReadUint24(platform::base::Reader& r) const override { return readBytes(r, 3); }
  Result<uint32_t> ReadUint32(platform::base::Reader& r) const override { return readBytes(r, 4); }

  uint16_t Uint16(std::span<const uint8_t> b) const override {
    need(b, 2);
    return platform::base::LoadBE16(b.data());
  }
  uint32_t Uint24(std::span<const uint8_t> b) const override {
    need(b, 3);
    return platform::base::LoadBE24(b.data());
  }
  uint32_t Uint32(std::span<const uint8_t> b) const override {
    need(b, 4);
    return platform::base::LoadBE32(b.data());
  }

  void WriteUint16(std::vector<uint8_t>& b, uint16_t i) const override {
    platform::base::AppendBE16(b, i);
  }
  void WriteUint24(std::vector<uint8_t>& b, uint32_t i) const override {
    b.push_back(uint8_t(i >> 16));
    b.push_back(uint8_t(i >> 8));
    b.push_back(uint8_t(i));
  }
  void WriteUint32(std::vector<uint8_t>& b, uint32_t i) const override {
    platform::base::AppendBE32(b, i);
  }

 private:
  static Result<uint32_t> readBytes(platform::base::Reader& r, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      auto b = r.ReadByte();
      if (!b.ok()) return b.error();
      v = v << 8 | *b;
    }
    return v;
  }
  static void need(std::span<const uint8_t> b, size_t n) {
    if (b.size() < n) fatal("big-endian read of {} bytes from {} bytes", n, b.size());
  }
};

inline constexpr bigEndian BigEndian{};

}  // namespace quic::utils
