#pragma once
// Internal to platform/tls: small adapters between GnuTLS's types and this package's.

#include <gnutls/gnutls.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/error.h"
#include "platform/tls/alert.h"

namespace platform::tls {

// An AlertError for a failed GnuTLS call: the alert GnuTLS maps the code to (internal_error
// when it maps to none), and "<what>: <GnuTLS's text>".
AlertError gnutlsError(std::string_view what, int code);

// A datum viewing s. GnuTLS takes non-const data pointers but does not write through them;
// an empty view still gets a valid pointer.
inline gnutls_datum_t datum(std::span<const uint8_t> s) {
  static const uint8_t empty = 0;
  return gnutls_datum_t{const_cast<uint8_t*>(s.empty() ? &empty : s.data()), unsigned(s.size())};
}

inline std::span<const uint8_t> view(const gnutls_datum_t& d) {
  return {d.data, d.data ? d.size : 0};
}

}  // namespace platform::tls
