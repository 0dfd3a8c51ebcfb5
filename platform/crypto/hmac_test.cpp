/*
 * Checks the MAC against published answers and the random source for output that differs between
 * calls.
 */
#include "platform/crypto/hmac.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include "platform/base/text.h"
#include "platform/crypto/random.h"

namespace platform::crypto {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// RFC 4231 test cases 1 and 2; each key is used twice to show the context resets after a sum.
TEST(HMACSHA256, RFC4231) {
  struct Case {
    std::vector<uint8_t> key;
    std::string_view data;
    const char* mac;
  };
  // The parentheses in the first key matter: they give twenty bytes of 0x0b, where braces would
  // give a vector of two elements.
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : cases) {
    auto h = HMACSHA256::New(c.key);
    ASSERT_TRUE(h.ok()) << h.error().message();
    // Round 1 must give the same MAC as round 0; state left over from the first message would
    // change it.
    for (int i = 0; i < 2; i++) {
      std::array<uint8_t, HMACSHA256Size> mac{};
      h->Sum(bytes(c.data), mac);
      EXPECT_EQ(base::Hex(mac), c.mac) << c.data << " round " << i;
    }
  }
}

TEST(RandomBytes, FillsFreshBytes) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_FALSE(RandomBytes(a));
  ASSERT_FALSE(RandomBytes(b));
  EXPECT_NE(base::Hex(a), base::Hex(b));
  // 32 bytes print as 64 hex digits, so this catches a call that reports success but leaves the
  // zero-initialised array untouched.
  EXPECT_NE(base::Hex(a), std::string(64, '0'));
  EXPECT_FALSE(RandomBytes({}));
}

}  // namespace
}  // namespace platform::crypto
