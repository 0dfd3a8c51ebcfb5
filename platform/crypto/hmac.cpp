/*
 * Computes HMAC-SHA256 through GnuTLS: New turns a key into a keyed context, each Sum feeds one
 * whole message and reads its digest, and the unique_ptr's deleter releases the context.
 */
#include "platform/crypto/hmac.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "platform/crypto/gnutls_util.h"

namespace platform::crypto {

base::Result<HMACSHA256> HMACSHA256::New(std::span<const uint8_t> key) {
  gnutls_hmac_hd_t h = nullptr;
  if (int rc = gnutls_hmac_init(&h, GNUTLS_MAC_SHA256, nonNull(key), key.size()); rc < 0) {
    return gnutlsError("gnutls_hmac_init", rc);
  }
  return HMACSHA256(h);
}

void HMACSHA256::free::operator()(hmac_hd_st* h) const { gnutls_hmac_deinit(h, nullptr); }

void HMACSHA256::Sum(std::span<const uint8_t> data, std::span<uint8_t, HMACSHA256Size> digest) {
  // For an empty message the update is skipped, and the output is the MAC of zero bytes.
  if (!data.empty()) {
    if (int rc = gnutls_hmac(h_.get(), data.data(), data.size()); rc < 0)
      gnutlsFatal("gnutls_hmac", rc);
  }
  // gnutls_hmac_output also resets the context to the keyed initial state.
  gnutls_hmac_output(h_.get(), digest.data());
}

}  // namespace platform::crypto
