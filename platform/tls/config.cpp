#include "platform/tls/config.h"

#include <gnutls/gnutls.h>

#include "platform/tls/gnutls_util.h"

namespace platform::tls {

Certificate::Certificate(gnutls_certificate_credentials_t creds) : creds_(creds) {
  // GnuTLS keeps the chain as given; index 0 is the only key pair held.
  for (unsigned i = 0;; i++) {
    gnutls_datum_t der;
    if (gnutls_certificate_get_crt_raw(creds_, 0, i, &der) < 0) break;
    chain_.emplace_back(der.data, der.data + der.size);
  }
}

Certificate::~Certificate() { gnutls_certificate_free_credentials(creds_); }

base::Result<std::shared_ptr<const Certificate>> Certificate::load(
    const std::function<int(gnutls_certificate_credentials_t)>& fill) {
  gnutls_certificate_credentials_t creds;
  int r = gnutls_certificate_allocate_credentials(&creds);
  if (r < 0) return gnutlsError("allocating credentials", r);
  r = fill(creds);
  if (r < 0) {
    gnutls_certificate_free_credentials(creds);
    return gnutlsError("loading the certificate and key", r);
  }
  return std::shared_ptr<const Certificate>(new Certificate(creds));
}

base::Result<std::shared_ptr<const Certificate>> Certificate::LoadX509KeyPair(
    const std::string& certFile, const std::string& keyFile) {
  return load([&](gnutls_certificate_credentials_t c) {
    return gnutls_certificate_set_x509_key_file2(c, certFile.c_str(), keyFile.c_str(),
                                                 GNUTLS_X509_FMT_PEM, nullptr, 0);
  });
}

base::Result<std::shared_ptr<const Certificate>> Certificate::X509KeyPair(std::string_view certPEM,
                                                                          std::string_view keyPEM) {
  return load([&](gnutls_certificate_credentials_t c) {
    gnutls_datum_t cert =
        datum(std::span(reinterpret_cast<const uint8_t*>(certPEM.data()), certPEM.size()));
    gnutls_datum_t key =
        datum(std::span(reinterpret_cast<const uint8_t*>(keyPEM.data()), keyPEM.size()));
    return gnutls_certificate_set_x509_key_mem2(c, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  });
}

SessionTicketKey::~SessionTicketKey() {
  if (!key_.empty()) gnutls_memset(key_.data(), 0, key_.size());
}

std::span<const uint8_t> SessionTicketKey::Key() const {
  std::call_once(once_, [this] {
    gnutls_datum_t k;
    int r = gnutls_session_ticket_key_generate(&k);
    if (r < 0) base::fatal("tls: generating a session ticket key: {}", gnutls_strerror(r));
    key_.assign(k.data, k.data + k.size);
    gnutls_memset(k.data, 0, k.size);
    gnutls_free(k.data);
  });
  return key_;
}

}  // namespace platform::tls
