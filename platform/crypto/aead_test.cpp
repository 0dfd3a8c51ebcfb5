/*
 * Exercises AEAD for its three algorithms through published vectors, tampered messages, an empty
 * message and keys of the wrong length. The vector test compares sealed bytes with the expected
 * ciphertext and tag, then opens them again, both in place and between separate buffers. The
 * tamper test seals one message per algorithm and opens altered copies of it with the same
 * context, which must still open the untouched message at the end. Byte strings are compared as
 * hex so that a failure prints readably.
 */
#include "platform/crypto/aead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/crypto/testutil.h"

namespace platform::crypto {
namespace {

using testing::FromHex;

// One vector; every field but name and alg is hex. ciphertext and tag are kept apart here and
// joined by the test, because Seal writes the tag straight after the ciphertext. plaintext is a
// std::string so that a row can build it with hexOf.
struct KnownAnswer {
  const char* name;
  AEADAlgorithm alg;
  const char* key;
  const char* nonce;
  const char* ad;
  std::string plaintext;  // hex
  const char* ciphertext;
  const char* tag;
};

std::string hexOf(std::string_view text) {
  return base::Hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

const KnownAnswer knownAnswers[] = {
    // Test cases 4 (AES-128) and 16 (AES-256) of McGrew and Viega's GCM paper.
    {"AES128GCM", AEADAlgorithm::AES128GCM, "feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"AES256GCM", AEADAlgorithm::AES256GCM,
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    // RFC 8439 section 2.8.2.
    {"ChaCha20Poly1305", AEADAlgorithm::ChaCha20Poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7",
     hexOf("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
           "the future, sunscreen would be it."),
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
     "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
     "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
     "3ff4def08e4b7a9de576d26586cec64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
};

TEST(AEAD, KnownAnswersSealAndOpenInPlace) {
  for (const auto& ka : knownAnswers) {
    SCOPED_TRACE(ka.name);
    auto aead = AEAD::New(ka.alg, FromHex(ka.key));
    ASSERT_TRUE(aead.ok()) << aead.error().message();
    auto nonce = FromHex(ka.nonce);
    auto ad = FromHex(ka.ad);
    auto plaintext = FromHex(ka.plaintext);
    auto sealed = FromHex(std::string(ka.ciphertext) + ka.tag);

    std::vector<uint8_t> buf = plaintext;
    // Room for the tag must exist before sealing, since buf is also the output: the 60-byte GCM
    // plaintexts need 76 bytes.
    buf.resize(plaintext.size() + AEADTagSize);
    EXPECT_EQ(aead->Seal(nonce, ad, buf, plaintext.size()), sealed.size());
    EXPECT_EQ(base::Hex(buf), base::Hex(sealed));

    auto n = aead->Open(nonce, ad, buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, plaintext.size());
    // Open left the plaintext at the front of buf; cutting to n drops the 16 bytes where the tag
    // was.
    buf.resize(*n);
    EXPECT_EQ(base::Hex(buf), base::Hex(plaintext));

    // The same through separate input and output buffers.
    std::vector<uint8_t> out(sealed.size());
    EXPECT_EQ(aead->Seal(nonce, ad, plaintext, out), sealed.size());
    EXPECT_EQ(base::Hex(out), base::Hex(sealed));
    std::vector<uint8_t> opened(plaintext.size());
    n = aead->Open(nonce, ad, sealed, opened);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(base::Hex(opened), base::Hex(plaintext));
  }
}

// A sealed message, altered in one way or opened with the wrong inputs, must be refused.
TEST(AEAD, RefusesAlteredMessages) {
  struct Tamper {
    const char* name;
    void (*apply)(std::vector<uint8_t>& nonce, std::vector<uint8_t>& ad, std::vector<uint8_t>& msg);
  };
  // Each alteration works on a 116-byte message, 100 of ciphertext and 16 of tag, so the last
  // ciphertext byte is index 99 and the first tag byte index 100. Dropping the ciphertext leaves a
  // bare 16-byte tag, which is long enough for an empty plaintext, so the tag itself must fail to
  // verify; 15 bytes cannot hold a tag at all.
  const Tamper tampers[] = {
      {"first ciphertext byte", [](auto&, auto&, auto& m) { m[0] ^= 0x01; }},
      {"last ciphertext byte",
       [](auto&, auto&, auto& m) { m[m.size() - AEADTagSize - 1] ^= 0x80; }},
      {"first tag byte", [](auto&, auto&, auto& m) { m[m.size() - AEADTagSize] ^= 0x01; }},
      {"last tag byte", [](auto&, auto&, auto& m) { m.back() ^= 0x01; }},
      {"associated data", [](auto&, auto& a, auto&) { a[3] ^= 0x04; }},
      {"associated data dropped", [](auto&, auto& a, auto&) { a.clear(); }},
      {"nonce", [](auto& n, auto&, auto&) { n[11] ^= 0x01; }},
      {"one byte truncated", [](auto&, auto&, auto& m) { m.pop_back(); }},
      {"ciphertext dropped", [](auto&, auto&, auto& m) { m.erase(m.begin(), m.end() - 16); }},
      {"shorter than a tag", [](auto&, auto&, auto& m) { m.resize(AEADTagSize - 1); }},
      {"empty", [](auto&, auto&, auto& m) { m.clear(); }},
  };
  for (AEADAlgorithm alg :
       {AEADAlgorithm::AES128GCM, AEADAlgorithm::AES256GCM, AEADAlgorithm::ChaCha20Poly1305}) {
    std::vector<uint8_t> key(AEADKeySize(alg), 0x42);
    auto aead = AEAD::New(alg, key);
    ASSERT_TRUE(aead.ok());
    const std::vector<uint8_t> nonce(AEADNonceSize, 0x07);
    const std::vector<uint8_t> ad = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> sealed(100 + AEADTagSize, 0xab);
    aead->Seal(nonce, ad, sealed, 100);

    for (const auto& t : tampers) {
      SCOPED_TRACE(t.name);
      // Fresh copies for each alteration: apply changes them, and Open works in place, so it may
      // overwrite m even when it refuses.
      auto n = nonce, a = ad, m = sealed;
      t.apply(n, a, m);
      auto r = aead->Open(n, a, m);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(Is(r.error(), ErrAuthenticationFailed)) << r.error().message();
    }

    // One flipped key bit must be enough for refusal. aead was made before the flip and is
    // expected to go on using the original key.
    key[0] ^= 1;
    auto other = AEAD::New(alg, key);
    ASSERT_TRUE(other.ok());
    auto m = sealed;
    auto r = other->Open(nonce, ad, m);
    EXPECT_TRUE(Is(r.error(), ErrAuthenticationFailed)) << "wrong key";

    // The context is still good for the right message after the refusals.
    m = sealed;
    EXPECT_TRUE(aead->Open(nonce, ad, m).ok());
  }
}

TEST(AEAD, EmptyPlaintextAndAssociatedData) {
  auto aead = AEAD::New(AEADAlgorithm::AES128GCM, std::vector<uint8_t>(16));
  ASSERT_TRUE(aead.ok());
  std::vector<uint8_t> nonce(AEADNonceSize), tag(AEADTagSize);
  // With plaintextLen 0 the 16-byte buffer holds nothing but the tag, so Seal returns 0 + 16.
  EXPECT_EQ(aead->Seal(nonce, {}, tag, 0), AEADTagSize);
  // AES-GCM of nothing under the zero key and nonce: test case 1 of the GCM paper.
  EXPECT_EQ(base::Hex(tag), "58e2fccefa7e3061367f1d57a4e7455a");
  auto n = aead->Open(nonce, {}, tag);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

// The AES cases pass a length that suits the other AES variant, and ChaCha20 gets 31 bytes, one
// short of 32: the length must match the chosen algorithm exactly.
TEST(AEAD, RejectsWrongKeyLength) {
  EXPECT_FALSE(AEAD::New(AEADAlgorithm::AES128GCM, std::vector<uint8_t>(32)).ok());
  EXPECT_FALSE(AEAD::New(AEADAlgorithm::AES256GCM, std::vector<uint8_t>(16)).ok());
  EXPECT_FALSE(AEAD::New(AEADAlgorithm::ChaCha20Poly1305, std::vector<uint8_t>(31)).ok());
}

}  // namespace
}  // namespace platform::crypto
