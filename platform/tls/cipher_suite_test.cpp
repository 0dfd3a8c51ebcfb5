#include "platform/tls/cipher_suite.h"

#include <gtest/gtest.h>

#include "platform/tls/priority.h"

namespace platform::tls {
namespace {

TEST(CipherSuite, Lookup) {
  struct row {
    uint16_t id;
    const char* name;
    SuiteHash hash;
    SuiteAEAD aead;
    size_t keyLen, secretLen;
  };
  for (row r :
       {row{0x1301, "TLS_AES_128_GCM_SHA256", SuiteHash::SHA256, SuiteAEAD::AES128GCM, 16, 32},
        row{0x1302, "TLS_AES_256_GCM_SHA384", SuiteHash::SHA384, SuiteAEAD::AES256GCM, 32, 48},
        row{0x1303, "TLS_CHACHA20_POLY1305_SHA256", SuiteHash::SHA256, SuiteAEAD::ChaCha20Poly1305,
            32, 32}}) {
    const auto* s = LookupCipherSuite(r.id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, r.name);
    EXPECT_EQ(CipherSuiteName(r.id), r.name);
    EXPECT_EQ(s->hash, r.hash);
    EXPECT_EQ(s->aead, r.aead);
    EXPECT_EQ(s->keyLen, r.keyLen);
    EXPECT_EQ(s->secretLen, r.secretLen);
  }
  // CCM is not supported; neither are TLS 1.2 suites.
  EXPECT_EQ(LookupCipherSuite(0x1304), nullptr);
  EXPECT_EQ(CipherSuiteName(0x1304), "0x1304");
  EXPECT_EQ(CipherSuiteName(0xc02f), "0xC02F");
}

TEST(CipherSuite, PinAndReset) {
  EXPECT_EQ(PinnedCipherSuite(), 0);
  auto unpinned = currentPriority();
  EXPECT_TRUE(PinCipherSuite(0x1304)) << "only the three suites can be pinned";
  EXPECT_EQ(PinnedCipherSuite(), 0);
  ASSERT_FALSE(PinCipherSuite(TLS_CHACHA20_POLY1305_SHA256));
  EXPECT_EQ(PinnedCipherSuite(), TLS_CHACHA20_POLY1305_SHA256);
  auto pinned = currentPriority();
  EXPECT_NE(pinned, unpinned);
  EXPECT_EQ(currentPriority(), pinned) << "compiled once per setting";
  ASSERT_FALSE(PinCipherSuite(TLS_AES_256_GCM_SHA384)) << "pinning again replaces";
  EXPECT_EQ(PinnedCipherSuite(), TLS_AES_256_GCM_SHA384);
  ResetCipherSuites();
  EXPECT_EQ(PinnedCipherSuite(), 0);
}

TEST(CipherSuite, PriorityStrings) {
  const std::string base = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CIPHER-ALL:";
  const std::string groups = ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
  EXPECT_EQ(priorityString(0), base + "+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305" + groups);
  EXPECT_EQ(priorityString(TLS_CHACHA20_POLY1305_SHA256), base + "+CHACHA20-POLY1305" + groups);
  EXPECT_EQ(priorityString(TLS_AES_256_GCM_SHA384), base + "+AES-256-GCM" + groups);
  // Every one compiles.
  for (uint16_t id : {0, 0x1301, 0x1302, 0x1303})
    gnutlsPriority p(priorityString(uint16_t(id)));
}

}  // namespace
}  // namespace platform::tls
