#pragma once
// The QPACK encoder, static table only (RFC 9204). It never inserts into a dynamic table and
// needs no encoder or decoder stream: every field section it writes starts with Required Insert
// Count 0 and Base 0 (the bytes 00 00), and each field line is, in order of preference,
//   - an indexed field line, when name and value match a static entry (":status 200" is d9);
//   - a literal with a static name reference, when only the name matches (the lowest index);
//   - a literal with a literal name.
// String literals are Huffman-coded unless that would make them longer. The never-indexed bit
// is never set. Names are written as given: HTTP/3 wants them in lower case.
//
// Threads: an Encoder is used by one thread at a time (callers that share one serialise it).

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/qpack/field.h"

namespace platform::qpack {

class Encoder {
 public:
  // Appends field sections to out, which must outlive the encoder.
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  // Appends one field line to the current section, starting the section (its prefix) first if
  // this is its first line.
  void WriteField(std::string_view name, std::string_view value);
  void WriteField(const HeaderField& f) { WriteField(f.Name, f.Value); }

  // Ends the current section: the next WriteField starts a new one. Writes nothing, so a
  // caller may empty the buffer before or after it.
  void Close() { wrotePrefix_ = false; }

 private:
  std::vector<uint8_t>& out_;
  bool wrotePrefix_ = false;
};

// The field section of fields, appended to out; an empty list gives the prefix alone.
void AppendFieldSection(std::vector<uint8_t>& out, const std::vector<HeaderField>& fields);

}  // namespace platform::qpack
