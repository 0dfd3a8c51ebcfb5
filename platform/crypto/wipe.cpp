/*
 * Zeroes a byte span through gnutls_memset; an empty span is a no-op.
 */
#include "platform/crypto/wipe.h"

#include <gnutls/gnutls.h>

namespace platform::crypto {

void Wipe(std::span<std::byte> b) {
  if (!b.empty()) gnutls_memset(b.data(), 0, b.size());
}

}  // namespace platform::crypto
