/*
 * Fills a caller's buffer from GnuTLS, turning a negative return code into an error and reporting
 * success as null.
 */
#include "platform/crypto/random.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "platform/crypto/gnutls_util.h"

namespace platform::crypto {

base::Error RandomBytes(std::span<uint8_t> out) {
  // An empty request succeeds without reaching GnuTLS.
  if (out.empty()) return nullptr;
  if (int rc = gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()); rc < 0) {
    return gnutlsError("gnutls_rnd", rc);
  }
  return nullptr;
}

}  // namespace platform::crypto
