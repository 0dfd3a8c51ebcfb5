/*
 * Implements the reader's bulk copy.
 */
#include "platform/base/reader.h"

#include <cstring>

namespace platform::base {

Error Reader::ReadFull(std::span<uint8_t> dst) {
  // Tested before the end of input, so an empty request succeeds even there.
  if (dst.empty()) return nullptr;
  if (Len() == 0) return ErrEOF;
  size_t n = dst.size() < Len() ? dst.size() : Len();
  std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += n;
  return n == dst.size() ? Error() : ErrUnexpectedEOF;
}

}  // namespace platform::base
