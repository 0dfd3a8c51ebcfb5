#pragma once
// The Huffman code of HPACK (RFC 7541 Appendix B), which QPACK uses unchanged for string
// literals: 256 byte symbols of 5 to 30 bits, an EOS symbol (30 one bits) that must never appear
// in a string, and padding of at most 7 one bits up to the byte boundary.
//
// Decoding is table-driven: one lookup of the next 12 bits gives the one or two symbols whose
// codes they hold when the first code has at most 12 bits (all letters, digits and common
// punctuation); longer codes are resolved through the code's canonical order, at most 18
// comparisons.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::qpack {

// The encoded length of s in bytes, padding included.
size_t HuffmanEncodedLen(std::string_view s);

// Writes the encoding of s to dst, which holds exactly HuffmanEncodedLen(s) bytes.
void HuffmanEncode(std::string_view s, std::span<uint8_t> dst);

// Decodes src and appends the result to out. Fails with ErrInvalidHuffman for an EOS symbol, for
// padding longer than 7 bits or not made of one bits, and with ErrStringTooLong when more than
// maxLen bytes would be appended; out then holds an unspecified prefix of the result.
base::Error HuffmanDecode(std::span<const uint8_t> src, std::string& out, size_t maxLen);

}  // namespace platform::qpack
