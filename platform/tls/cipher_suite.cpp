#include "platform/tls/cipher_suite.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "platform/tls/priority.h"

namespace platform::tls {
namespace {

constexpr std::array<CipherSuiteInfo, 3> kSuites = {{
    {TLS_AES_128_GCM_SHA256, "TLS_AES_128_GCM_SHA256", SuiteHash::SHA256, SuiteAEAD::AES128GCM, 16,
     32},
    {TLS_AES_256_GCM_SHA384, "TLS_AES_256_GCM_SHA384", SuiteHash::SHA384, SuiteAEAD::AES256GCM, 32,
     48},
    {TLS_CHACHA20_POLY1305_SHA256, "TLS_CHACHA20_POLY1305_SHA256", SuiteHash::SHA256,
     SuiteAEAD::ChaCha20Poly1305, 32, 32},
}};

// The process-wide pin and the priority cache compiled for it. Lock: `mu` guards both; it is a
// leaf lock (nothing else is taken while it is held).
struct pinState {
  std::mutex mu;
  uint16_t pinned = 0;
  std::shared_ptr<const gnutlsPriority> cache;
};

pinState& pins() {
  // Never destroyed: a session may still be released by a static destructor at exit.
  static pinState* s = new pinState;
  return *s;
}

}  // namespace

const CipherSuiteInfo* LookupCipherSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::string CipherSuiteName(uint16_t id) {
  if (const auto* s = LookupCipherSuite(id)) return std::string(s->name);
  return fmt::format("0x{:04X}", id);
}

std::string priorityString(uint16_t pinned) {
  // TLS 1.3 only, no middlebox-compatibility records (RFC 9001 section 8.4), X25519 first.
  // GnuTLS's NORMAL also enables TLS_AES_128_CCM_SHA256, which QUIC packet protection here does
  // not implement: the cipher list is always explicit.
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CIPHER-ALL:";
  switch (pinned) {
    case TLS_AES_128_GCM_SHA256:
      p += "+AES-128-GCM";
      break;
    case TLS_AES_256_GCM_SHA384:
      p += "+AES-256-GCM";
      break;
    case TLS_CHACHA20_POLY1305_SHA256:
      p += "+CHACHA20-POLY1305";
      break;
    default:
      p += "+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";
  }
  p += ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
  return p;
}

gnutlsPriority::gnutlsPriority(const std::string& text) {
  const char* where = nullptr;
  int r = gnutls_priority_init(&p_, text.c_str(), &where);
  if (r < 0)
    base::fatal("tls: priority string \"{}\" rejected at \"{}\": {}", text, where ? where : "",
                gnutls_strerror(r));
}

gnutlsPriority::~gnutlsPriority() { gnutls_priority_deinit(p_); }

std::shared_ptr<const gnutlsPriority> currentPriority() {
  auto& s = pins();
  std::lock_guard lock(s.mu);
  if (!s.cache) s.cache = std::make_shared<const gnutlsPriority>(priorityString(s.pinned));
  return s.cache;
}

base::Error PinCipherSuite(uint16_t id) {
  if (!LookupCipherSuite(id)) return base::Errorf("tls: cannot pin cipher suite 0x{:04X}", id);
  auto& s = pins();
  std::lock_guard lock(s.mu);
  s.pinned = id;
  s.cache.reset();
  return nullptr;
}

void ResetCipherSuites() {
  auto& s = pins();
  std::lock_guard lock(s.mu);
  s.pinned = 0;
  s.cache.reset();
}

uint16_t PinnedCipherSuite() {
  auto& s = pins();
  std::lock_guard lock(s.mu);
  return s.pinned;
}

}  // namespace platform::tls
