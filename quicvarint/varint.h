#pragma once
// QUIC variable-length integers (RFC 9000 section 16): values 0 to 2^62-1 in 1, 2, 4 or 8
// bytes, the two top bits of the first byte giving the length.

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::quicvarint {

inline constexpr uint64_t Min = 0;
inline constexpr uint64_t Max = (uint64_t(1) << 62) - 1;
inline constexpr uint64_t maxVarInt1 = 63;
inline constexpr uint64_t maxVarInt2 = 16383;
inline constexpr uint64_t maxVarInt4 = 1073741823;
inline constexpr uint64_t maxVarInt8 = Max;

// A source that offers one-byte reads.
template <class R>
concept Reader = requires(R& r) {
  { r.ReadByte() } -> std::same_as<Result<uint8_t>>;
};

// A source that offers only bulk reads.
template <class S>
concept BulkSource = requires(S& s, std::span<uint8_t> p) {
  { s.Read(p) } -> std::same_as<IOResult>;
};

// Reads one varint: the first byte gives the length, the rest follow most significant first.
// Any failed byte read returns that read's error (ErrEOF when the input runs out).
// Non-minimal encodings are accepted.
template <Reader R>
Result<uint64_t> Read(R& r) {
  auto first = r.ReadByte();
  if (!first.ok()) return first.error();
  int len = 1 << (*first >> 6);
  uint64_t v = *first & 0x3f;
  for (int i = 1; i < len; i++) {
    auto b = r.ReadByte();
    if (!b.ok()) return b.error();
    v = v << 8 | *b;
  }
  return v;
}

// The fast path for in-memory parsing.
inline Result<uint64_t> Read(platform::base::Reader& r) {
  auto rest = r.Remaining();
  if (rest.empty()) return ErrEOF;
  size_t len = size_t(1) << (rest[0] >> 6);
  if (rest.size() < len) {
    // Byte-by-byte reads would fail at the end of the data.
    r.Skip(rest.size());
    return ErrEOF;
  }
  uint64_t v = rest[0] & 0x3f;
  for (size_t i = 1; i < len; i++)
    v = v << 8 | rest[i];
  r.Skip(len);
  return v;
}

// The encoded length of v: 1, 2, 4 or 8. A value above Max is a programming error (fatal).
int Len(uint64_t v);

// Appends the shortest encoding of v. A value above Max is a programming error (fatal).
void Append(std::vector<uint8_t>& b, uint64_t v);

// Appends v in exactly length bytes (1, 2, 4 or 8), possibly non-minimally, so that a length
// field can be written before its value is known and patched later. A bad length, or one too
// short for v, is a programming error (fatal).
void AppendWithLen(std::vector<uint8_t>& b, uint64_t v, int length);

// Gives a bulk-read source one-byte reads.
template <BulkSource S>
class byteReader {
 public:
  explicit byteReader(S& s) : s_(s) {}
  Result<uint8_t> ReadByte() {
    uint8_t b = 0;
    IOResult r = s_.Read(std::span(&b, 1));
    if (r.n == 1) {
      // The byte arrived with the end of the data: keep the byte, the next read reports the end.
      if (!r.err || r.err == ErrEOF) return b;
      return r.err;
    }
    if (r.err) return r.err;
    return ErrUnexpectedEOF;  // a source that returned neither a byte nor an error
  }
  IOResult Read(std::span<uint8_t> p) { return s_.Read(p); }

 private:
  S& s_;
};

// The source itself when it offers one-byte reads, else the source wrapped in a byteReader.
template <class S>
decltype(auto) NewReader(S& s) {
  if constexpr (Reader<S>) {
    return (s);
  } else {
    return byteReader<S>(s);
  }
}

}  // namespace quic::quicvarint
