#pragma once
// bufferWriter: appends bytes to a fixed-capacity buffer (a packet buffer's space) and refuses,
// leaving the buffer unchanged, anything that would not fit. Every write into a send buffer
// goes through one, so a size computed wrongly becomes an error instead of a write past the
// buffer.
//
// The writer does not own the bytes; the span must outlive it. One thread at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quic {

class bufferWriter {
 public:
  // Writes into space from pos on (the bytes before pos are kept); pos beyond the space is
  // clamped to its end.
  explicit bufferWriter(std::span<uint8_t> space, size_t pos = 0)
      : space_(space), pos_(std::min(pos, space.size())) {}

  // The position: bytes of the space in use.
  size_t Len() const { return pos_; }
  // Bytes still free.
  size_t Available() const { return space_.size() - pos_; }

  // Appends b; false (and nothing written) when it does not fit.
  [[nodiscard]] bool Append(std::span<const uint8_t> b) {
    if (b.size() > Available()) return false;
    std::copy(b.begin(), b.end(), space_.begin() + ptrdiff_t(pos_));
    pos_ += b.size();
    return true;
  }

  // Takes the next n bytes for the caller to fill; false (and out unchanged) when they do not
  // fit.
  [[nodiscard]] bool Reserve(size_t n, std::span<uint8_t>& out) {
    if (n > Available()) return false;
    out = space_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // The bytes written from position from up to the current position.
  std::span<uint8_t> Written(size_t from = 0) const {
    from = std::min(from, pos_);
    return space_.subspan(from, pos_ - from);
  }

 private:
  std::span<uint8_t> space_;
  size_t pos_;
};

}  // namespace quic
