#include "platform/crypto/header_protection.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/base/text.h"
#include "platform/crypto/testutil.h"

namespace platform::crypto {
namespace {

using testing::FromHex;

TEST(HeaderProtectionCipher, KnownMasks) {
  struct Case {
    const char* name;
    HeaderProtectionAlgorithm alg;
    const char* key;
    const char* sample;
    const char* mask;
  };
  const Case cases[] = {
      // RFC 9001 appendix A.2 and A.3 (client and server Initial), A.5 (ChaCha20).
      {"client initial", HeaderProtectionAlgorithm::AES128, "9f50449e04a0e810283a1e9933adedd2",
       "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
      {"server initial", HeaderProtectionAlgorithm::AES128, "c206b8d9b9f0f37644430b490eeaa314",
       "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"},
      {"chacha20", HeaderProtectionAlgorithm::ChaCha20,
       "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4",
       "5e5cd55c41f69080575d7999c25a5bfb", "aefefe7d03"},
      // The sample is ciphertext a peer chooses: the largest block counter must give the
      // RFC 8439 keystream (computed independently), not a refusal that ends the process.
      {"chacha20 counter 0xffffffff", HeaderProtectionAlgorithm::ChaCha20,
       "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4",
       "ffffffff41f69080575d7999c25a5bfb", "4db433a80a"},
      // FIPS-197 appendix C.3: the mask is the first bytes of the AES-256 block encryption.
      {"aes256", HeaderProtectionAlgorithm::AES256,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca51"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hp = HeaderProtectionCipher::New(c.alg, FromHex(c.key));
    ASSERT_TRUE(hp.ok()) << hp.error().message();
    auto sample = FromHex(c.sample);
    // Twice: a mask must not depend on the masks computed before it (the CBC IV is reset).
    for (int i = 0; i < 2; i++) {
      std::array<uint8_t, HeaderProtectionMaskSize> mask{};
      hp->Mask(sample, mask);
      EXPECT_EQ(base::Hex(mask), c.mask) << "round " << i;
    }
  }
}

TEST(HeaderProtectionCipher, RejectsWrongKeyLength) {
  EXPECT_FALSE(
      HeaderProtectionCipher::New(HeaderProtectionAlgorithm::AES128, std::vector<uint8_t>(32))
          .ok());
  EXPECT_FALSE(
      HeaderProtectionCipher::New(HeaderProtectionAlgorithm::AES256, std::vector<uint8_t>(16))
          .ok());
  EXPECT_FALSE(
      HeaderProtectionCipher::New(HeaderProtectionAlgorithm::ChaCha20, std::vector<uint8_t>(16))
          .ok());
}

}  // namespace
}  // namespace platform::crypto
