#include "platform/qpack/encoder.h"

#include <span>

#include "platform/qpack/huffman.h"
#include "platform/qpack/integer.h"
#include "platform/qpack/static_table.h"

namespace platform::qpack {
namespace {

// Appends s as a string literal whose length has an N-bit prefix; the Huffman flag is the bit
// just above the prefix and first holds the representation's bits above that.
void appendString(std::vector<uint8_t>& b, uint8_t first, int n, std::string_view s) {
  const size_t huffLen = HuffmanEncodedLen(s);
  if (huffLen <= s.size()) {
    appendPrefixInt(b, uint8_t(first | 1u << n), n, huffLen);
    const size_t at = b.size();
    b.resize(at + huffLen);
    HuffmanEncode(s, std::span(b).subspan(at));
  } else {
    appendPrefixInt(b, first, n, s.size());
    b.insert(b.end(), s.begin(), s.end());
  }
}

}  // namespace

void Encoder::WriteField(std::string_view name, std::string_view value) {
  if (!wrotePrefix_) {
    // Required Insert Count 0; sign 0, Delta Base 0.
    out_.push_back(0x00);
    out_.push_back(0x00);
    wrotePrefix_ = true;
  }
  const StaticMatch m = FindStatic(name, value);
  if (m.Exact) {
    // 1 T=1 index(6+)
    appendPrefixInt(out_, 0xc0, 6, uint64_t(m.Index));
  } else if (m.Index >= 0) {
    // 0 1 N=0 T=1 index(4+), value(7+)
    appendPrefixInt(out_, 0x50, 4, uint64_t(m.Index));
    appendString(out_, 0x00, 7, value);
  } else {
    // 0 0 1 N=0 H name length(3+), name, value(7+)
    appendString(out_, 0x20, 3, name);
    appendString(out_, 0x00, 7, value);
  }
}

void AppendFieldSection(std::vector<uint8_t>& out, const std::vector<HeaderField>& fields) {
  if (fields.empty()) {
    out.push_back(0x00);
    out.push_back(0x00);
    return;
  }
  Encoder e(out);
  for (const HeaderField& f : fields)
    e.WriteField(f);
  e.Close();
}

}  // namespace platform::qpack
