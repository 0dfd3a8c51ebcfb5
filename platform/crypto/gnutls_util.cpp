/*
 * Formats a GnuTLS status as text plus number, either into a returned error or into a
 * process-ending message.
 */
#include "platform/crypto/gnutls_util.h"

#include <gnutls/gnutls.h>

namespace platform::crypto {

base::Error gnutlsError(std::string_view what, int code) {
  return base::Errorf("{}: {} ({})", what, gnutls_strerror(code), code);
}

void gnutlsFatal(std::string_view what, int code) {
  base::fatal("{}: {} ({})", what, gnutls_strerror(code), code);
}

}  // namespace platform::crypto
