// Fuzzes the QPACK decoder and round-trips what it accepts.
//
// Input: one control byte, then the field section. Control bit 0 chooses small decoder limits
// (so that every limit is reached), the default limits otherwise. A field section that decodes
// is encoded again and decoded again: the fields must be the same. Every failure must be one of
// the decoder's own errors.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/qpack/decoder.h"
#include "platform/qpack/encoder.h"
#include "platform/qpack/errors.h"

namespace {

using namespace platform::qpack;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_qpack_decoder: %s\n", what);
  std::abort();
}

bool knownError(const platform::base::Error& err) {
  for (const auto* e :
       {&ErrTruncated, &ErrIntegerOverflow, &ErrInvalidHuffman, &ErrDynamicTable, &ErrInvalidBase,
        &ErrInvalidStaticIndex, &ErrStringTooLong, &ErrTooManyFields, &ErrFieldSectionTooLarge}) {
    if (err == *e) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const DecoderLimits small{.MaxFieldLines = 8, .MaxStringLength = 64, .MaxFieldSectionSize = 400};
  const Decoder d(data[0] & 1 ? small : DecoderLimits{});
  const std::span<const uint8_t> section(data + 1, size - 1);

  std::vector<HeaderField> fields;
  if (platform::base::Error err = d.DecodeFull(section, fields)) {
    if (!knownError(err)) fail("an error that is not the decoder's");
    return 0;
  }
  std::vector<uint8_t> again;
  AppendFieldSection(again, fields);
  auto back = d.DecodeFull(again);
  if (!back.ok()) fail("a re-encoded section did not decode");
  if (*back != fields) fail("the re-encoded section decodes to other fields");
  return 0;
}
