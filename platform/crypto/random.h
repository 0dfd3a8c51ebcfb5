#pragma once
// The cryptographically secure random source of the process. Safe to call from any thread.

#include <cstdint>
#include <span>

#include "platform/base/error.h"

namespace platform::crypto {

// Fills out with random bytes from GnuTLS's GNUTLS_RND_RANDOM generator (seeded from the
// kernel). Its failure is returned; out's contents are then unspecified.
[[nodiscard]] base::Error RandomBytes(std::span<uint8_t> out);

}  // namespace platform::crypto
