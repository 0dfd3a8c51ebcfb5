/*
 * Defines the error values QPACK decoding returns; without the header's earlier extern
 * declarations these namespace-scope constants would have internal linkage, and other files could
 * not link to them.
 */
#include "platform/qpack/errors.h"

namespace platform::qpack {

const base::Error ErrTruncated = base::NewError("qpack: truncated field section");
// readPrefixInt also returns this for a tenth continuation byte, however small the value.
const base::Error ErrIntegerOverflow = base::NewError("qpack: integer too large");
const base::Error ErrInvalidHuffman = base::NewError("qpack: invalid Huffman-coded string");
const base::Error ErrDynamicTable =
    base::NewError("qpack: reference to the dynamic table, whose capacity is 0");
const base::Error ErrInvalidBase = base::NewError("qpack: invalid base");
const base::Error ErrInvalidStaticIndex = base::NewError("qpack: static table index out of range");
// HuffmanDecode accepts exactly maxLen bytes and fails at the next symbol.
const base::Error ErrStringTooLong = base::NewError("qpack: string literal too long");
const base::Error ErrTooManyFields = base::NewError("qpack: too many field lines");
const base::Error ErrFieldSectionTooLarge = base::NewError("qpack: field section too large");

}  // namespace platform::qpack
