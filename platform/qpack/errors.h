#pragma once
// The errors of the QPACK decoder. Each is a fixed value compared with `Is`; every malformed or
// oversized field section yields one of them, never a crash.

#include "platform/base/error.h"

namespace platform::qpack {

// "qpack: truncated field section": the section ended inside a field line or its prefix.
extern const base::Error ErrTruncated;
// "qpack: integer too large": a prefixed integer above 2^62 - 1.
extern const base::Error ErrIntegerOverflow;
// "qpack: invalid Huffman-coded string": EOS inside the string, or bad padding.
extern const base::Error ErrInvalidHuffman;
// "qpack: reference to the dynamic table, whose capacity is 0": a Required Insert Count other
// than 0, or a field line that names a dynamic-table entry.
extern const base::Error ErrDynamicTable;
// "qpack: invalid base": a negative Base (sign bit set with a Required Insert Count of 0).
extern const base::Error ErrInvalidBase;
// "qpack: static table index out of range": an index above 98.
extern const base::Error ErrInvalidStaticIndex;
// "qpack: string literal too long": a name or value above the decoder's MaxStringLength, before
// or after Huffman decoding.
extern const base::Error ErrStringTooLong;
// "qpack: too many field lines": more than the decoder's MaxFieldLines.
extern const base::Error ErrTooManyFields;
// "qpack: field section too large": decoded names and values, plus 32 bytes per field, above
// the decoder's MaxFieldSectionSize.
extern const base::Error ErrFieldSectionTooLarge;

}  // namespace platform::qpack
