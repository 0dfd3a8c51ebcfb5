/*
 * Encodes integers into the form that the Read functions of the header decode. Len picks the size
 * class. Append writes the shortest form, and AppendWithLen pads to a size fixed by the caller,
 * handing over to Append when no padding is needed. Output goes to the end of the caller's vector,
 * and a value above Max ends in fatal.
 */
#include "quicvarint/varint.h"

namespace quic::quicvarint {

int Len(uint64_t v) {
  if (v <= maxVarInt1) return 1;
  if (v <= maxVarInt2) return 2;
  if (v <= maxVarInt4) return 4;
  if (v <= maxVarInt8) return 8;
  fatal("value doesn't fit into 62 bits: {}", v);
}

void Append(std::vector<uint8_t>& b, uint64_t v) {
  if (v <= maxVarInt1) {
    b.push_back(uint8_t(v));
  } else if (v <= maxVarInt2) {
    b.push_back(uint8_t(v >> 8) | 0x40);
    b.push_back(uint8_t(v));
  } else if (v <= maxVarInt4) {
    uint8_t e[4] = {uint8_t(v >> 24 | 0x80), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    b.insert(b.end(), e, e + 4);
  } else if (v <= maxVarInt8) {
    uint8_t e[8] = {uint8_t(v >> 56 | 0xc0), uint8_t(v >> 48), uint8_t(v >> 40), uint8_t(v >> 32),
                    uint8_t(v >> 24),        uint8_t(v >> 16), uint8_t(v >> 8),  uint8_t(v)};
    b.insert(b.end(), e, e + 8);
  } else {
    fatal("{:#x} doesn't fit into 62 bits", v);
  }
}

void AppendWithLen(std::vector<uint8_t>& b, uint64_t v, int length) {
  if (length != 1 && length != 2 && length != 4 && length != 8) fatal("invalid varint length");
  int n = Len(v);
  if (n == length) {
    Append(b, v);
    return;
  }
  if (length < n) fatal("cannot encode {} in {} bytes", v, length);
  uint8_t prefix = length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
  b.push_back(prefix);
  // length is above n here, so the prefix byte carries no value bits. For 37 in 8 bytes: 0xc0, six
  // zeros (8 - 1 - 1), then 0x25.
  b.insert(b.end(), size_t(length - n - 1), uint8_t(0));
  for (int i = n - 1; i >= 0; i--)
    b.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace quic::quicvarint
