#pragma once
// The outcome of a bulk read or write: both fields are meaningful at once, e.g. the last bytes
// of a stream arrive together with ErrEOF.

#include <cstddef>

#include "platform/base/error.h"

namespace platform::base {

struct IOResult {
  size_t n = 0;  // bytes transferred
  Error err;     // why fewer bytes than asked were transferred, or null
};

}  // namespace platform::base

namespace quic {
using platform::base::IOResult;
}  // namespace quic
