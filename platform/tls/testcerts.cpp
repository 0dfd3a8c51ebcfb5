/*
 * Creates self-signed certificates with their keys as PEM text and loads them for tests.
 * SelfSigned keeps each generated pair in a function static, while SelfSignedCertificate parses
 * the stored PEM anew on each call. Failures go to base::fatal with the name of the step, so
 * callers have no error to handle.
 */
#include "platform/tls/testcerts.h"

#include <gnutls/x509.h>

#include <ctime>

#include "platform/base/error.h"

namespace platform::tls::testing {
namespace {

// GnuTLS reports errors as negative codes; zero and positive results pass.
void check(int r, const char* what) {
  if (r < 0) base::fatal("testcerts: {}: {}", what, gnutls_strerror(r));
}

template <class Export>
std::string exportPEM(Export&& fn) {
  gnutls_datum_t out{};
  check(fn(&out), "export");
  std::string s(reinterpret_cast<const char*>(out.data), out.size);
  // The export functions allocate the buffer and leave it to the caller, so it is released once
  // the string holds a copy.
  gnutls_free(out.data);
  return s;
}

PEMPair generate(KeyKind kind) {
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "privkey_init");
  if (kind == KeyKind::ECDSAP256) {
    // For ECDSA the bits argument carries the curve, packed by GNUTLS_CURVE_TO_BITS, instead of a
    // key size.
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate ECDSA");
  } else {
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0), "generate RSA");
  }
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt_init");
  check(gnutls_x509_crt_set_version(crt, 3), "set_version");
  const unsigned char serial[] = {0x01, 0x23, 0x45};
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "set_serial");
  time_t now = time(nullptr);
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
  check(gnutls_x509_crt_set_dn(crt, "CN=localhost", nullptr), "set_dn");
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                             GNUTLS_FSAN_SET),
        "san");
  check(gnutls_x509_crt_set_key(crt, key), "set_key");
  check(gnutls_x509_crt_set_key_usage(crt,
                                      GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT),
        "key_usage");
  // Passing crt as its own issuer, with its own key, makes it self-signed. Signing comes last
  // because the signature covers the fields set above.
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");
  PEMPair p;
  p.cert = exportPEM(
      [&](gnutls_datum_t* d) { return gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, d); });
  p.key = exportPEM(
      [&](gnutls_datum_t* d) { return gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, d); });
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return p;
}

}  // namespace

const PEMPair& SelfSigned(KeyKind kind) {
  // Initialised once even with concurrent callers. This pair is generated on the first call
  // whatever the kind, the RSA pair only when RSA is first asked for.
  static const PEMPair ecdsa = generate(KeyKind::ECDSAP256);
  if (kind == KeyKind::ECDSAP256) return ecdsa;
  static const PEMPair rsa = generate(KeyKind::RSA2048);
  return rsa;
}

std::shared_ptr<const Certificate> SelfSignedCertificate(KeyKind kind) {
  const PEMPair& p = SelfSigned(kind);
  auto c = Certificate::X509KeyPair(p.cert, p.key);
  if (!c) base::fatal("testcerts: loading: {}", c.error().message());
  return *c;
}

}  // namespace platform::tls::testing
