/*
 * Runs the two HKDF steps through GnuTLS, viewing the caller's spans as datums without copying and
 * turning a negative status into an error; a null error means success.
 */
#include "platform/crypto/hkdf.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "platform/crypto/gnutls_util.h"

namespace platform::crypto {

size_t HashSize(Hash hash) { return hash == Hash::SHA256 ? 32 : 48; }

base::Error HKDFExtract(Hash hash, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                        std::span<uint8_t> prk) {
  if (prk.size() != HashSize(hash)) base::fatal("HKDF-Extract into {} bytes", prk.size());
  gnutls_datum_t key = datum(ikm);
  gnutls_datum_t s = datum(salt);
  if (int rc = gnutls_hkdf_extract(gnutlsMAC(hash), &key, &s, prk.data()); rc < 0) {
    return gnutlsError("gnutls_hkdf_extract", rc);
  }
  return nullptr;
}

base::Error HKDFExpand(Hash hash, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                       std::span<uint8_t> out) {
  // The block counter of HKDF is one byte, so output stops at 255 digests: 8160 bytes for SHA-256,
  // 12240 for SHA-384.
  if (out.size() > 255 * HashSize(hash)) {
    return base::Errorf("HKDF-Expand of {} bytes exceeds 255 blocks", out.size());
  }
  // Nothing to fill, so GnuTLS is not called.
  if (out.empty()) return nullptr;
  gnutls_datum_t key = datum(prk);
  gnutls_datum_t i = datum(info);
  if (int rc = gnutls_hkdf_expand(gnutlsMAC(hash), &key, &i, out.data(), out.size()); rc < 0) {
    return gnutlsError("gnutls_hkdf_expand", rc);
  }
  return nullptr;
}

}  // namespace platform::crypto
