#pragma once
// The QPACK decoder, static table only (RFC 9204). We announce a dynamic table capacity of 0
// (SETTINGS_QPACK_MAX_TABLE_CAPACITY is never sent), so a conformant peer never refers to a
// dynamic table: a field section that does (a Required Insert Count other than 0, a dynamic or
// post-Base index) fails with ErrDynamicTable, and no field section ever blocks.
//
// Decoding takes a whole field section (the payload of one HEADERS frame) and gives its field
// lines in order. Every malformed input is an error value (errors.h), never a crash. Limits keep
// what a peer's bytes can cost bounded: the number of field lines, each string literal's
// length (as sent and after Huffman decoding) and the decoded size of the section (names plus
// values plus 32 bytes per field line, as RFC 9114 section 4.2.2 counts it).
//
// Threads: a Decoder holds only its limits; DecodeFull is const and may run on any number of
// threads at once, so one decoder per connection can serve all its request streams unlocked.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/qpack/field.h"

namespace platform::qpack {

struct DecoderLimits {
  size_t MaxFieldLines = 1024;
  size_t MaxStringLength = 64 * 1024;
  size_t MaxFieldSectionSize = 1024 * 1024;
};

class Decoder {
 public:
  explicit Decoder(DecoderLimits limits = {}) : limits_(limits) {}

  // The field lines of section, in order. An empty section (no bytes at all) is refused with
  // ErrTruncated: even a section without field lines has its two-byte prefix.
  base::Result<std::vector<HeaderField>> DecodeFull(std::span<const uint8_t> section) const;

  // The same into out, which is replaced. Its elements are reused (their strings keep their
  // capacity), so decoding into the same vector again allocates only for strings that grew.
  // On error out holds an unspecified prefix of the fields.
  base::Error DecodeFull(std::span<const uint8_t> section, std::vector<HeaderField>& out) const;

  const DecoderLimits& Limits() const { return limits_; }

 private:
  DecoderLimits limits_;
};

}  // namespace platform::qpack
