#include "internal/pellix/cipher_suite.h"

#include "platform/base/error.h"
#include "platform/tls/cipher_suite.h"

namespace quic::pellix {

std::atomic<bool> cipherSuitesModified{false};

std::function<void()> SetCipherSuite(uint16_t id) {
  if (cipherSuitesModified.exchange(true)) {
    fatal("cipher suites modified multiple times without resetting");
  }
  // The engine keeps one pin rather than lists of suites: saving and restoring the pin is what
  // saving and restoring the lists amounts to.
  uint16_t saved = platform::tls::PinnedCipherSuite();
  switch (id) {
    case platform::tls::TLS_AES_128_GCM_SHA256:
    case platform::tls::TLS_AES_256_GCM_SHA384:
    case platform::tls::TLS_CHACHA20_POLY1305_SHA256:
      break;
    default:
      fatal("unexpected cipher suite: {}", id);
  }
  if (Error err = platform::tls::PinCipherSuite(id)) fatal("pinning cipher suite {}: {}", id, err);
  return [saved] {
    if (saved == 0) {
      platform::tls::ResetCipherSuites();
    } else if (Error err = platform::tls::PinCipherSuite(saved)) {
      fatal("restoring cipher suite {}: {}", saved, err);
    }
    cipherSuitesModified = false;
  };
}

}  // namespace quic::pellix
