#include "platform/qpack/decoder.h"

#include <string>
#include <string_view>

#include "platform/qpack/errors.h"
#include "platform/qpack/huffman.h"
#include "platform/qpack/integer.h"
#include "platform/qpack/static_table.h"

namespace platform::qpack {
namespace {

// RFC 9114 section 4.2.2: each field line counts 32 bytes besides its name and value.
constexpr size_t fieldOverhead = 32;

class sectionReader {
 public:
  sectionReader(std::span<const uint8_t> data, const DecoderLimits& limits)
      : data_(data), limits_(limits) {}

  bool done() const { return pos_ >= data_.size(); }
  uint8_t peek() const { return data_[pos_]; }

  base::Error readInt(int n, uint64_t& v) { return readPrefixInt(data_, pos_, n, v); }

  // A string literal whose length has an N-bit prefix and whose Huffman flag is the bit above
  // it, into out (replaced).
  base::Error readString(int n, std::string& out) {
    if (done()) return ErrTruncated;
    const bool huffman = data_[pos_] & (1u << n);
    uint64_t len;
    if (base::Error err = readInt(n, len)) return err;
    if (len > limits_.MaxStringLength) return ErrStringTooLong;
    if (len > data_.size() - pos_) return ErrTruncated;
    const auto src = data_.subspan(pos_, size_t(len));
    pos_ += size_t(len);
    out.clear();
    if (huffman) return HuffmanDecode(src, out, limits_.MaxStringLength);
    out.assign(reinterpret_cast<const char*>(src.data()), src.size());
    return nullptr;
  }

  base::Error staticEntry(uint64_t index, const StaticEntry*& e) {
    if (index >= StaticTableSize) return ErrInvalidStaticIndex;
    e = &StaticTable[size_t(index)];
    return nullptr;
  }

 private:
  std::span<const uint8_t> data_;
  const DecoderLimits& limits_;
  size_t pos_ = 0;
};

// The representations of RFC 9204 section 4.5, by their leading bits.
constexpr uint8_t indexedLine = 0x80;         // 1 T index(6+)
constexpr uint8_t literalNameRef = 0x40;      // 0 1 N T index(4+)
constexpr uint8_t literalLiteralName = 0x20;  // 0 0 1 N H length(3+)
constexpr uint8_t staticIndexed = 0x40;       // T of an indexed field line
constexpr uint8_t staticNameRef = 0x10;       // T of a literal with name reference

}  // namespace

base::Result<std::vector<HeaderField>> Decoder::DecodeFull(std::span<const uint8_t> section) const {
  std::vector<HeaderField> fields;
  if (base::Error err = DecodeFull(section, fields)) return err;
  return fields;
}

base::Error Decoder::DecodeFull(std::span<const uint8_t> section,
                                std::vector<HeaderField>& out) const {
  sectionReader r(section, limits_);
  size_t count = 0;
  // Shrinks out to the fields decoded on every return.
  struct trim {
    std::vector<HeaderField>& out;
    size_t& count;
    ~trim() { out.resize(count); }
  } trimOut{out, count};

  uint64_t requiredInsertCount;
  if (base::Error err = r.readInt(8, requiredInsertCount)) return err;
  if (requiredInsertCount != 0) return ErrDynamicTable;
  if (r.done()) return ErrTruncated;
  // With a Required Insert Count of 0 a set sign bit makes the Base negative (section
  // 4.5.1.2); without it any Delta Base is allowed, as nothing refers to the Base.
  const bool negative = r.peek() & 0x80;
  uint64_t deltaBase;
  if (base::Error err = r.readInt(7, deltaBase)) return err;
  if (negative) return ErrInvalidBase;

  size_t size = 0;
  while (!r.done()) {
    if (count == limits_.MaxFieldLines) return ErrTooManyFields;
    if (count == out.size()) out.emplace_back();
    HeaderField& f = out[count];

    const uint8_t first = r.peek();
    const StaticEntry* e = nullptr;
    uint64_t index;
    if (first & indexedLine) {
      if (!(first & staticIndexed)) return ErrDynamicTable;
      if (base::Error err = r.readInt(6, index)) return err;
      if (base::Error err = r.staticEntry(index, e)) return err;
      f.Name.assign(e->Name);
      f.Value.assign(e->Value);
    } else if (first & literalNameRef) {
      if (!(first & staticNameRef)) return ErrDynamicTable;
      if (base::Error err = r.readInt(4, index)) return err;
      if (base::Error err = r.staticEntry(index, e)) return err;
      f.Name.assign(e->Name);
      if (base::Error err = r.readString(7, f.Value)) return err;
    } else if (first & literalLiteralName) {
      if (base::Error err = r.readString(3, f.Name)) return err;
      if (base::Error err = r.readString(7, f.Value)) return err;
    } else {
      // An indexed field line with post-Base index (0001xxxx) or a literal with post-Base name
      // reference (0000xxxx): both name the dynamic table.
      return ErrDynamicTable;
    }
    size += f.Name.size() + f.Value.size() + fieldOverhead;
    if (size > limits_.MaxFieldSectionSize) return ErrFieldSectionTooLarge;
    count++;
  }
  return nullptr;
}

}  // namespace platform::qpack
