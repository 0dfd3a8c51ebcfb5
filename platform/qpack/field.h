#pragma once
// A field line as the QPACK encoder takes it and the decoder gives it: a name and a value, both
// arbitrary bytes (HTTP/3 wants names in lower case; checking that is the caller's job).

#include <string>

namespace platform::qpack {

struct HeaderField {
  std::string Name;
  std::string Value;

  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

}  // namespace platform::qpack
