/*
 * Writes and reads DER elements, each a tag, a length and contents. The encoder appends to one
 * buffer and keeps a stack of content starts, so a SEQUENCE gets its length only when it is
 * closed. On the reading side the typed methods go through element(), which checks the tag and
 * length and moves the position; they then check the contents themselves and put the position back
 * if those are invalid.
 */
#include "platform/der/der.h"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace platform::der {
namespace {

const char* tagName(uint8_t tag) {
  switch (tag) {
    case TagBoolean:
      return "BOOLEAN";
    case TagInteger:
      return "INTEGER";
    case TagOctetString:
      return "OCTET STRING";
    case TagSequence:
      return "SEQUENCE";
  }
  return "element";
}

// The number of bytes of the long form of len (0 for the short form).
int lengthBytes(size_t len) {
  int n = 0;
  // The test on len stays the same throughout the loop, so a short length gives 0 at once. For
  // 256, v goes 256, 1, 0 and n ends at 2.
  for (size_t v = len; len >= 0x80 && v > 0; v >>= 8)
    n++;
  return n;
}

void putLength(uint8_t* p, size_t len) {
  int n = lengthBytes(len);
  if (n == 0) {
    p[0] = uint8_t(len);
    return;
  }
  // The first byte holds the count with the top bit set, then the length follows, highest byte
  // first: 256 becomes 82 01 00.
  p[0] = uint8_t(0x80 | n);
  for (int i = 0; i < n; i++)
    p[1 + i] = uint8_t(len >> (8 * (n - 1 - i)));
}

}  // namespace

void Encoder::header(uint8_t tag, size_t len) {
  size_t at = buf_.size();
  buf_.resize(at + 2 + size_t(lengthBytes(len)));
  buf_[at] = tag;
  putLength(&buf_[at + 1], len);
}

void Encoder::Boolean(bool v) {
  header(TagBoolean, 1);
  buf_.push_back(v ? 0xff : 0x00);
}

void Encoder::Integer(int64_t v) {
  // Shortest two's complement: drop leading bytes that only repeat the sign of the next one.
  uint8_t b[8];
  for (int i = 0; i < 8; i++)
    b[i] = uint8_t(uint64_t(v) >> (8 * (7 - i)));
  int start = 0;
  // Stopping at index 7 keeps one byte for 0 and -1. For -129 the bytes end in ff ff 7f: the last
  // ff stays because 7f alone would read as +127, giving ff 7f.
  while (start < 7 && ((b[start] == 0x00 && !(b[start + 1] & 0x80)) ||
                       (b[start] == 0xff && (b[start + 1] & 0x80)))) {
    start++;
  }
  header(TagInteger, size_t(8 - start));
  buf_.insert(buf_.end(), b + start, b + 8);
}

void Encoder::OctetString(std::span<const uint8_t> v) {
  header(TagOctetString, v.size());
  buf_.insert(buf_.end(), v.begin(), v.end());
}

void Encoder::BeginSequence() {
  // The length is not known yet: write the tag now, the length (and its size) at the end.
  buf_.push_back(TagSequence);
  // This is the offset just after the tag, where EndSequence will insert the length.
  open_.push_back(buf_.size());
}

void Encoder::EndSequence() {
  if (open_.empty()) base::fatal("der: EndSequence without an open SEQUENCE");
  size_t start = open_.back();
  open_.pop_back();
  size_t len = buf_.size() - start;
  uint8_t lenBuf[1 + sizeof(size_t)];
  putLength(lenBuf, len);
  // The insertion shifts the contents up. Starts of outer SEQUENCEs lie before this point and stay
  // valid, and their lengths, taken later, include these bytes.
  buf_.insert(buf_.begin() + ptrdiff_t(start), lenBuf, lenBuf + 1 + lengthBytes(len));
}

std::vector<uint8_t> Encoder::Finish() {
  if (!open_.empty()) base::fatal("der: {} SEQUENCE(s) left open", open_.size());
  return std::exchange(buf_, {});
}

base::Result<std::span<const uint8_t>> Decoder::element(uint8_t tag) {
  std::span<const uint8_t> rest = data_.subspan(pos_);
  // Only running out of input before the tag wraps ErrEOF; an element cut off further on gives a
  // plain error.
  if (rest.empty()) return base::Wrap(base::ErrEOF, fmt::format("der: missing {}", tagName(tag)));
  if (rest[0] != tag) {
    return base::Errorf("der: expected {} (tag {:#x}), found tag {:#x}", tagName(tag), tag,
                        rest[0]);
  }
  if (rest.size() < 2) return base::Errorf("der: truncated {}", tagName(tag));
  size_t len = rest[1];
  size_t hdr = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0) return base::Errorf("der: indefinite length of {}", tagName(tag));
    // With at most sizeof(size_t) bytes, the shifts below cannot push high bits out of len.
    if (n > sizeof(size_t)) return base::Errorf("der: length of {} too large", tagName(tag));
    if (rest.size() < 2 + n) return base::Errorf("der: truncated {}", tagName(tag));
    len = 0;
    for (size_t i = 0; i < n; i++)
      len = len << 8 | rest[2 + i];
    // DER: the long form only for lengths of 128 and more, without leading zero bytes.
    if (len < 0x80 || rest[2] == 0) {
      return base::Errorf("der: non-minimal length of {}", tagName(tag));
    }
    hdr += n;
  }
  // Comparing with what is left avoids the sum hdr + len, which a huge length could overflow. The
  // subtraction cannot wrap, since the checks above ensure that the header is present.
  if (len > rest.size() - hdr) return base::Errorf("der: truncated {}", tagName(tag));
  pos_ += hdr + len;
  return rest.subspan(hdr, len);
}

base::Result<Decoder> Decoder::Sequence() {
  auto c = element(TagSequence);
  if (!c.ok()) return c.error();
  // The parent is already past the whole SEQUENCE, so it does not notice contents the child leaves
  // unread; a caller who cares must check Empty() on the child.
  return Decoder(*c);
}

base::Result<bool> Decoder::Boolean() {
  // element() advances on success, so a later refusal of the contents has to restore this
  // position.
  size_t at = pos_;
  auto c = element(TagBoolean);
  if (!c.ok()) return c.error();
  if (c->size() != 1 || ((*c)[0] != 0x00 && (*c)[0] != 0xff)) {
    pos_ = at;
    return base::NewError("der: invalid BOOLEAN");
  }
  return (*c)[0] == 0xff;
}

base::Result<int64_t> Decoder::Integer() {
  size_t at = pos_;
  auto c = element(TagInteger);
  if (!c.ok()) return c.error();
  const auto& b = *c;
  // Minimal two's complement: no leading byte that only repeats the sign of the next one.
  bool minimal =
      b.size() == 1 ||
      (b.size() > 1 && !((b[0] == 0x00 && !(b[1] & 0x80)) || (b[0] == 0xff && (b[1] & 0x80))));
  // Empty contents fail here too, which is what makes reading b[0] below valid.
  if (!minimal) {
    pos_ = at;
    return base::NewError("der: invalid INTEGER");
  }
  if (b.size() > 8) {
    pos_ = at;
    return base::NewError("der: INTEGER out of the 64-bit range");
  }
  // For ff 7f, v starts as all ones, and shifting in both bytes leaves ...ff7f, which is -129.
  uint64_t v = (b[0] & 0x80) ? ~uint64_t(0) : 0;  // sign extension
  for (uint8_t x : b)
    v = v << 8 | x;
  return int64_t(v);
}

base::Result<std::span<const uint8_t>> Decoder::OctetString() { return element(TagOctetString); }

}  // namespace platform::der
