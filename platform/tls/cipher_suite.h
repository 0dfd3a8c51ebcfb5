#pragma once
// TLS 1.3 cipher suites: what packet protection needs to know of each, and the process-wide
// pinning of the suite that every new connection may negotiate.
//
// The engine negotiates only the three suites QUIC packet protection is built for here
// (TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256), never the
// CCM suites. `PinCipherSuite` narrows that list to one suite for every connection started
// (`QUICConn::Start`) while the pin is in force; connections already started keep their list.
//
// Thread safety: every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::tls {

inline constexpr uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr uint16_t TLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr uint16_t TLS_CHACHA20_POLY1305_SHA256 = 0x1303;

// The hash of a suite: the HKDF hash for key derivation (RFC 8446 section 7.1).
enum class SuiteHash : uint8_t { SHA256, SHA384 };
// The AEAD of a suite (RFC 8446 appendix B.4).
enum class SuiteAEAD : uint8_t { AES128GCM, AES256GCM, ChaCha20Poly1305 };

struct CipherSuiteInfo {
  uint16_t id;
  std::string_view name;  // the standard name, "TLS_AES_128_GCM_SHA256"
  SuiteHash hash;
  SuiteAEAD aead;
  size_t keyLen;     // AEAD key length in bytes: 16 or 32
  size_t secretLen;  // traffic secret length in bytes (the hash's output): 32 or 48
};

// The description of a suite id, or nullptr for any id other than the three above.
const CipherSuiteInfo* LookupCipherSuite(uint16_t id);

// The standard name of a suite ("TLS_CHACHA20_POLY1305_SHA256"), or "0x%04X" for an id that
// is not one of the three.
std::string CipherSuiteName(uint16_t id);

// Restricts new connections to one suite (one of the three ids above; any other id returns an
// error and changes nothing). Pinning again replaces the pin.
[[nodiscard]] base::Error PinCipherSuite(uint16_t id);
// Lifts the pin: new connections offer and accept all three suites again.
void ResetCipherSuites();
// The pinned suite id, or 0 when none is pinned.
uint16_t PinnedCipherSuite();

}  // namespace platform::tls
