#pragma once
// Reader: a cursor over a byte view, used by every wire parser.
//
// End of input is reported in two ways, and parsers rely on the difference:
//   - ErrEOF: nothing was left where a new item could begin;
//   - ErrUnexpectedEOF: some bytes were left, but fewer than the item needs.
// The reader never owns the bytes; the view must outlive it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::base {

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // Points the reader at new data, from its start.
  void Reset(std::span<const uint8_t> data) {
    data_ = data;
    pos_ = 0;
  }

  // Bytes not yet read.
  size_t Len() const { return data_.size() - pos_; }
  // Bytes read so far.
  size_t Pos() const { return pos_; }
  std::span<const uint8_t> Remaining() const { return data_.subspan(pos_); }

  // One byte, or ErrEOF.
  Result<uint8_t> ReadByte() {
    if (pos_ >= data_.size()) return ErrEOF;
    return data_[pos_++];
  }

  // Fills dst completely: ErrEOF when nothing is left (and dst is not empty), ErrUnexpectedEOF
  // when only part of dst could be filled (the available bytes are consumed).
  Error ReadFull(std::span<uint8_t> dst);

  // A view of the next n bytes, consumed; the caller checks Len() first. Asking for more than
  // is left is a programming error.
  std::span<const uint8_t> Next(size_t n) {
    if (n > Len()) fatal("Reader::Next({}) with {} bytes left", n, Len());
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // Skips n bytes, or fewer when fewer are left.
  void Skip(size_t n) { pos_ += n < Len() ? n : Len(); }

  // Moves back by n bytes already read.
  void Unread(size_t n) {
    if (n > pos_) fatal("Reader::Unread({}) at position {}", n, pos_);
    pos_ -= n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace platform::base
