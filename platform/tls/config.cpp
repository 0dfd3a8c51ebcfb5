#include "platform/tls/config.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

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

namespace {

// Parses the PEM chain and key and sets them as the credentials' key pair. GnuTLS's own file
// and memory loaders are not used: on some malformed inputs their error paths leak what they
// parsed so far. Here everything parsed is freed on every path; the credentials copy what they
// keep. GnuTLS's error code, or 0.
int setKeyPair(gnutls_certificate_credentials_t c, const gnutls_datum_t& certPEM,
               const gnutls_datum_t& keyPEM) {
  gnutls_x509_crt_t* crts = nullptr;
  unsigned n = 0;
  int r = gnutls_x509_crt_list_import2(&crts, &n, &certPEM, GNUTLS_X509_FMT_PEM, 0);
  if (r < 0) return r;
  gnutls_x509_privkey_t key = nullptr;
  r = gnutls_x509_privkey_init(&key);
  if (r >= 0) r = gnutls_x509_privkey_import2(key, &keyPEM, GNUTLS_X509_FMT_PEM, nullptr, 0);
  // Refuses a key that does not belong to the leaf.
  if (r >= 0) r = gnutls_certificate_set_x509_key(c, crts, n, key);
  if (key != nullptr) gnutls_x509_privkey_deinit(key);
  for (unsigned i = 0; i < n; i++)
    gnutls_x509_crt_deinit(crts[i]);
  gnutls_free(crts);
  return r < 0 ? r : 0;
}

// A file's contents, freed with the object.
struct loadedFile {
  gnutls_datum_t d{nullptr, 0};
  ~loadedFile() { gnutls_free(d.data); }
  int load(const std::string& path) { return gnutls_load_file(path.c_str(), &d); }
};

}  // namespace

base::Result<std::shared_ptr<const Certificate>> Certificate::LoadX509KeyPair(
    const std::string& certFile, const std::string& keyFile) {
  return load([&](gnutls_certificate_credentials_t c) {
    loadedFile cert, key;
    int r = cert.load(certFile);
    if (r < 0) return r;
    r = key.load(keyFile);
    if (r < 0) return r;
    return setKeyPair(c, cert.d, key.d);
  });
}

base::Result<std::shared_ptr<const Certificate>> Certificate::X509KeyPair(std::string_view certPEM,
                                                                          std::string_view keyPEM) {
  return load([&](gnutls_certificate_credentials_t c) {
    return setKeyPair(
        c, datum(std::span(reinterpret_cast<const uint8_t*>(certPEM.data()), certPEM.size())),
        datum(std::span(reinterpret_cast<const uint8_t*>(keyPEM.data()), keyPEM.size())));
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
