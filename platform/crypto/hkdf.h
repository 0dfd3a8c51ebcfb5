#pragma once
// HKDF (RFC 5869) with SHA-256 or SHA-384, and the hash vocabulary of this package.
// Stateless functions; safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/error.h"

namespace platform::crypto {

enum class Hash {
  SHA256,
  SHA384,
};

// The digest length of hash, in bytes: 32 or 48.
size_t HashSize(Hash hash);

// HKDF-Extract: writes the pseudorandom key HMAC-Hash(salt, ikm) into prk, which must be
// HashSize(hash) bytes long (else the process ends). An empty salt means HashSize zero bytes.
// A GnuTLS failure is returned.
[[nodiscard]] base::Error HKDFExtract(Hash hash, std::span<const uint8_t> salt,
                                      std::span<const uint8_t> ikm, std::span<uint8_t> prk);

// HKDF-Expand: fills out (at most 255 * HashSize(hash) bytes, else an error) from the
// pseudorandom key prk and info. A GnuTLS failure is returned.
[[nodiscard]] base::Error HKDFExpand(Hash hash, std::span<const uint8_t> prk,
                                     std::span<const uint8_t> info, std::span<uint8_t> out);

}  // namespace platform::crypto
