#pragma once
// Private to platform/crypto: adapters between this package's types and GnuTLS's.

#include <gnutls/gnutls.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/error.h"
#include "platform/crypto/hkdf.h"

namespace platform::crypto {

// "<what>: <GnuTLS's text for code> (<code>)". code is a negative GnuTLS status.
base::Error gnutlsError(std::string_view what, int code);

// For a GnuTLS call that can fail only when this package misuses it: ends the process.
[[noreturn]] void gnutlsFatal(std::string_view what, int code);

// s's data, or a valid pointer when s is empty: some GnuTLS paths read the pointer even for
// length 0.
inline const uint8_t* nonNull(std::span<const uint8_t> s) {
  static const uint8_t empty = 0;
  return s.empty() ? &empty : s.data();
}

// A datum viewing s. GnuTLS takes non-const data pointers but does not write through them.
inline gnutls_datum_t datum(std::span<const uint8_t> s) {
  return gnutls_datum_t{const_cast<uint8_t*>(nonNull(s)), unsigned(s.size())};
}

inline gnutls_mac_algorithm_t gnutlsMAC(Hash hash) {
  return hash == Hash::SHA256 ? GNUTLS_MAC_SHA256 : GNUTLS_MAC_SHA384;
}

}  // namespace platform::crypto
