#pragma once
// Helpers shared by the frame readers and writers of this package (not part of its interface).
//
// Every integer field of a frame is a varint; every byte field read from a packet is preceded
// by its length, which is checked against what remains before anything is copied.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "internal/protocol/protocol.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "quicvarint/varint.h"

namespace quic::wire::codec {

using platform::base::Reader;

// Appends the type byte, then each field as a varint. A field above 2^62-1 (or a negative one)
// is a programming error (fatal in quicvarint::Append).
template <std::convertible_to<uint64_t>... Fields>
void appendFields(std::vector<uint8_t>& b, uint8_t type, Fields... fields) {
  b.push_back(type);
  (quicvarint::Append(b, uint64_t(fields)), ...);
}

// The length that appendFields writes.
template <std::convertible_to<uint64_t>... Fields>
protocol::ByteCount fieldsLength(Fields... fields) {
  return (protocol::ByteCount(1) + ... + protocol::ByteCount(quicvarint::Len(uint64_t(fields))));
}

// Reads the varints in order into the given variables; the first failure (ErrEOF) is returned.
template <std::same_as<uint64_t>... Out>
Error readVarints(Reader& r, Out&... out) {
  Error err;
  auto one = [&](uint64_t& v) {
    if (err) return;
    auto res = quicvarint::Read(r);
    if (res.ok()) {
      v = *res;
    } else {
      err = res.error();
    }
  };
  (one(out), ...);
  return err;
}

// A view of the next n bytes of the payload, or ErrEOF when fewer remain. Nothing is consumed
// on failure.
inline Result<std::span<const uint8_t>> readBytes(Reader& r, uint64_t n) {
  if (n > r.Len()) return ErrEOF;
  return r.Next(size_t(n));
}

// Fills a fixed-size field, or gives ErrEOF when fewer bytes remain.
template <size_t N>
Error readArray(Reader& r, std::array<uint8_t, N>& out) {
  auto b = readBytes(r, N);
  if (!b.ok()) return b.error();
  std::copy(b->begin(), b->end(), out.begin());
  return nullptr;
}

// A varint length followed by that many bytes (ErrEOF when fewer remain), as a view.
inline Result<std::span<const uint8_t>> readLengthPrefixed(Reader& r) {
  auto n = quicvarint::Read(r);
  if (!n.ok()) return n.error();
  return readBytes(r, *n);
}

// A stream count of MAX_STREAMS or STREAMS_BLOCKED: ErrEOF when missing, an error above
// MaxStreamCount (2^60).
inline Result<protocol::StreamNum> readStreamCount(Reader& r) {
  auto n = quicvarint::Read(r);
  if (!n.ok()) return n.error();
  if (*n > uint64_t(protocol::MaxStreamCount)) {
    return Errorf("{} exceeds the maximum stream count", *n);
  }
  return protocol::StreamNum(int64_t(*n));
}

// The largest data length d for which a varint length field and d data bytes fit into avail
// bytes. Up to 16 KiB this is avail - 1 while d <= 63 and avail - 2 beyond; it stays exact for
// larger budgets, where the field grows to 4 or 8 bytes.
inline protocol::ByteCount maxDataLenWithLengthField(protocol::ByteCount avail) {
  constexpr std::pair<protocol::ByteCount, uint64_t> fields[] = {
      {1, quicvarint::maxVarInt1},
      {2, quicvarint::maxVarInt2},
      {4, quicvarint::maxVarInt4},
      {8, quicvarint::maxVarInt8},
  };
  protocol::ByteCount best = 0;
  for (const auto& [size, maxValue] : fields) {
    protocol::ByteCount d = std::min(avail - size, protocol::ByteCount(maxValue));
    best = std::max(best, d);
  }
  return best;
}

}  // namespace quic::wire::codec
