/*
 * Checks HKDFExtract and HKDFExpand with published SHA-256 vectors, with SHA-384 results rebuilt
 * from GnuTLS's HMAC, and at the output length limit. In the first two tests the extracted prk is
 * compared first and then fed to the expand step, so a mismatch shows which step went wrong. The
 * functions return an error that tests true on failure, which is why success is written as
 * ASSERT_FALSE or EXPECT_FALSE.
 */
#include "platform/crypto/hkdf.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/base/text.h"
#include "platform/crypto/testutil.h"

namespace platform::crypto {
namespace {

using testing::FromHex;

// Gives n bytes counting up from first, modulo 256; sequence(0xb0, 80) ends exactly at 0xff.
std::vector<uint8_t> sequence(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = uint8_t(first + i);
  return v;
}

// RFC 5869 appendix A, test cases 1 to 3 (SHA-256).
TEST(HKDF, RFC5869SHA256) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ikm, salt, info;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {"basic", std::vector<uint8_t>(22, 0x0b), sequence(0x00, 13), sequence(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", sequence(0x00, 80), sequence(0x60, 80), sequence(0xb0, 80),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info",
       std::vector<uint8_t>(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> prk(HashSize(Hash::SHA256));
    ASSERT_FALSE(HKDFExtract(Hash::SHA256, c.salt, c.ikm, prk));
    EXPECT_EQ(base::Hex(prk), c.prk);
    // The expected hex sets how much to ask for: 84 digits in the basic case mean 42 bytes, so the
    // output runs past one 32-byte digest into a second.
    std::vector<uint8_t> okm(FromHex(c.okm).size());
    ASSERT_FALSE(HKDFExpand(Hash::SHA256, prk, c.info, okm));
    EXPECT_EQ(base::Hex(okm), c.okm);
  }
}

// No published SHA-384 vectors: check the definition (RFC 5869 section 2) against GnuTLS's
// HMAC, which catches a wrong hash or output length.
TEST(HKDF, SHA384FollowsTheDefinition) {
  const auto ikm = sequence(0x10, 32), salt = sequence(0x80, 20), info = sequence(0x40, 9);
  std::vector<uint8_t> prk(HashSize(Hash::SHA384)), want(48);
  ASSERT_EQ(prk.size(), 48u);
  ASSERT_FALSE(HKDFExtract(Hash::SHA384, salt, ikm, prk));
  ASSERT_EQ(gnutls_hmac_fast(GNUTLS_MAC_SHA384, salt.data(), salt.size(), ikm.data(), ikm.size(),
                             want.data()),
            0);
  EXPECT_EQ(base::Hex(prk), base::Hex(want));

  // T(1) = HMAC(PRK, info | 0x01), T(2) = HMAC(PRK, T(1) | info | 0x02).
  std::vector<uint8_t> okm(60);
  // 60 bytes take all 48 of T(1) and the first 12 of T(2), covering both the chaining and a cut
  // last block.
  ASSERT_FALSE(HKDFExpand(Hash::SHA384, prk, info, okm));
  std::vector<uint8_t> msg = info, t1(48), t2(48);
  msg.push_back(1);
  ASSERT_EQ(gnutls_hmac_fast(GNUTLS_MAC_SHA384, prk.data(), prk.size(), msg.data(), msg.size(),
                             t1.data()),
            0);
  // T(2) covers the previous block first, so msg restarts from t1 rather than growing the old
  // input.
  msg = t1;
  msg.insert(msg.end(), info.begin(), info.end());
  msg.push_back(2);
  ASSERT_EQ(gnutls_hmac_fast(GNUTLS_MAC_SHA384, prk.data(), prk.size(), msg.data(), msg.size(),
                             t2.data()),
            0);
  t1.insert(t1.end(), t2.begin(), t2.begin() + 12);
  EXPECT_EQ(base::Hex(okm), base::Hex(t1));
}

TEST(HKDF, ExpandLengthLimit) {
  // 255 * 32 + 1 is 8161 bytes, one over the SHA-256 limit; shrinking to 8160 must then succeed.
  std::vector<uint8_t> prk(32, 1), out(255 * 32 + 1);
  EXPECT_TRUE(HKDFExpand(Hash::SHA256, prk, {}, out));
  out.resize(255 * 32);
  EXPECT_FALSE(HKDFExpand(Hash::SHA256, prk, {}, out));
}

}  // namespace
}  // namespace platform::crypto
