#pragma once
// Internal to platform/tls: the GnuTLS priority cache that new sessions use.

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

namespace platform::tls {

// A compiled priority string. Sessions keep a reference for their lifetime.
class gnutlsPriority {
 public:
  explicit gnutlsPriority(const std::string& text);
  ~gnutlsPriority();
  gnutlsPriority(const gnutlsPriority&) = delete;
  gnutlsPriority& operator=(const gnutlsPriority&) = delete;

  gnutls_priority_t get() const { return p_; }

 private:
  gnutls_priority_t p_ = nullptr;
};

// The priority for a session created now (reflects the cipher-suite pin).
std::shared_ptr<const gnutlsPriority> currentPriority();

// The priority string for a pinned suite id (0: none pinned). Exposed for tests.
std::string priorityString(uint16_t pinned);

}  // namespace platform::tls
