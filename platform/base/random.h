#pragma once
// The kernel's cryptographically secure random source.

#include <cstdint>
#include <span>

#include "platform/base/error.h"

namespace platform::base {

// Fills b with random bytes; the error is the kernel's (it does not fail in practice once the
// pool is initialised).
Error RandomBytes(std::span<uint8_t> b);

}  // namespace platform::base
