#pragma once
// Test support: self-signed certificates generated at run time with GnuTLS's x509 API, so no
// key material is committed. Each kind is generated once per process.

#include <memory>
#include <string>

#include "platform/tls/config.h"

namespace platform::tls::testing {

enum class KeyKind { ECDSAP256, RSA2048 };

struct PEMPair {
  std::string cert;
  std::string key;
};

// A self-signed certificate for the DNS name "localhost", valid from an hour ago for a day.
const PEMPair& SelfSigned(KeyKind kind);

// The same, loaded.
std::shared_ptr<const Certificate> SelfSignedCertificate(KeyKind kind);

}  // namespace platform::tls::testing
