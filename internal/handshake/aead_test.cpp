/*
 * Checks packet protection from fixed vectors up to whole sealer and opener pairs. The RFC packets
 * pin key derivation, nonce, AEAD and header protection byte for byte, while the other tests build
 * matching keys from one secret or one connection ID and compare what comes back. Buffers are
 * sealed and opened in place, so a test that needs the ciphertext again works on a copy. The death
 * tests pin the message with which a bad argument ends the process.
 */
#include "internal/handshake/aead.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/handshake/hkdf.h"
#include "internal/handshake/initial_aead.h"
#include "platform/base/bigendian.h"
#include "platform/base/text.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/testutil.h"

namespace quic::handshake {
namespace {

using platform::base::Hex;
using platform::crypto::testing::FromHex;
using protocol::Version1;
using protocol::Version2;

// RFC 9001 appendix A.5 and RFC 9369 appendix A.5: a short-header packet carrying one PING
// frame, protected with ChaCha20-Poly1305 and ChaCha20 header protection.
TEST(PacketProtection, ChaCha20ShortHeaderOfTheRFCExamples) {
  const auto secret = FromHex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  // This is 0x2700bff4. The header below carries its low three bytes, 00 bf f4, while the nonce
  // takes the full number.
  const protocol::PacketNumber pn = 654360564;
  struct Case {
    const char* name;
    protocol::VersionNumber v;
    const char* packet;
  };
  const Case cases[] = {
      {"v1", Version1, "4cfe4189655e5cd55c41f69080575d7999c25a5bfb"},
      {"v2", Version2, "5558b1c60ae7b6b932bc27d786f4bc2bb20f2162ba"},
  };
  const cipherSuite& suite = getCipherSuite(0x1303);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xorNonceAEAD aead = createAEAD(suite, secret, c.v);
    auto hp = newHeaderProtector(suite, secret, false, c.v);

    // The low two bits of 0x42 are 2, which announces a packet number of 2 + 1 = 3 bytes. The PING
    // at index 4 is the whole payload.
    std::vector<uint8_t> packet = FromHex("4200bff401");  // header with 3-byte pn, then PING
    packet.resize(packet.size() + aead.Overhead());
    std::array<uint8_t, 8> nonce{};
    platform::base::StoreBE64(nonce.data(), uint64_t(pn));
    std::span<uint8_t> p(packet);
    // The first four bytes are authenticated as associated data while still unprotected, so
    // sealing has to come before EncryptHeader. One payload byte plus the 16-byte tag gives 17.
    EXPECT_EQ(aead.Seal(p.subspan(4), nonce, p.subspan(4, 1), p.first(4)), 17u);
    // The sample starts four bytes after the start of the packet number, whatever that number's
    // real length. Here that is index 5, and 5 + 16 is exactly the 21 bytes of the packet, so the
    // sample is the tag.
    hp->EncryptHeader(p.subspan(1 + 4, 16), packet[0], p.subspan(1, 3));
    EXPECT_EQ(Hex(packet), c.packet);

    // Reverse order on receipt: the header must be restored first, because Open authenticates it
    // as associated data.
    hp->DecryptHeader(p.subspan(1 + 4, 16), packet[0], p.subspan(1, 3));
    EXPECT_EQ(Hex(p.first(4)), "4200bff4");
    auto n = aead.Open(p.subspan(4), nonce, p.subspan(4), p.first(4));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(packet[4], 0x01);
  }
}

TEST(PacketProtection, CipherSuites) {
  using platform::crypto::Hash;
  EXPECT_EQ(getCipherSuite(0x1301).KeyLen, 16u);
  EXPECT_EQ(getCipherSuite(0x1301).Hash, Hash::SHA256);
  EXPECT_EQ(getCipherSuite(0x1302).KeyLen, 32u);
  EXPECT_EQ(getCipherSuite(0x1302).Hash, Hash::SHA384);
  EXPECT_EQ(getCipherSuite(0x1303).KeyLen, 32u);
  EXPECT_EQ(getCipherSuite(0x1303).Hash, Hash::SHA256);
  EXPECT_EQ(getCipherSuite(0x1301).IVLen(), 12u);
  // The message prints the id in decimal: 0x1304 is 4868.
  EXPECT_DEATH(getCipherSuite(0x1304), "unknown cypher suite: 4868");
}

// Every suite: what one side seals the other opens, in place, and alterations are refused.
TEST(PacketProtection, SealerAndOpenerOfEverySuite) {
  for (uint16_t id : {0x1301, 0x1302, 0x1303}) {
    SCOPED_TRACE(id);
    const cipherSuite& suite = getCipherSuite(id);
    // A traffic secret is as long as the suite's hash: 32 bytes for SHA-256, 48 for SHA-384.
    std::vector<uint8_t> secret(platform::crypto::HashSize(suite.Hash), 0x42);
    auto sealer = newLongHeaderSealer(createAEAD(suite, secret, Version1),
                                      newHeaderProtector(suite, secret, true, Version1));
    auto opener = newLongHeaderOpener(createAEAD(suite, secret, Version1),
                                      newHeaderProtector(suite, secret, true, Version1));
    const std::vector<uint8_t> header = {0xc3, 1, 2, 3, 4};
    std::vector<uint8_t> sealed(40 + sealer->Overhead());
    for (size_t i = 0; i < 40; i++)
      sealed[i] = uint8_t(i);
    ASSERT_EQ(sealer->Seal(sealed, std::span(sealed).first(40), 77, header), sealed.size());

    // Opening in place overwrites the buffer, so the sealed bytes are kept for the altered cases
    // below.
    auto buf = sealed;
    auto n = opener->Open(buf, buf, 77, header);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 40u);
    EXPECT_EQ(buf[39], 39);

    struct Tamper {
      const char* name;
      size_t flip;  // index into sealed, or SIZE_MAX
      protocol::PacketNumber pn;
      uint8_t headerXor;
    };
    // Each row changes one input and leaves the rest valid, so a refusal can be put down to that
    // input. SIZE_MAX means that no sealed byte is flipped, and a headerXor of 0 leaves the header
    // as it was.
    const Tamper tampers[] = {{"ciphertext", 3, 77, 0},
                              {"tag", sealed.size() - 1, 77, 0},
                              {"packet number", SIZE_MAX, 78, 0},
                              {"header", SIZE_MAX, 77, 0x01}};
    for (const auto& t : tampers) {
      // A fresh copy for each case, as the contents of the buffer are unspecified after a failed
      // open.
      buf = sealed;
      if (t.flip != SIZE_MAX) buf[t.flip] ^= 0x10;
      auto h = header;
      h[2] ^= t.headerXor;
      auto r = opener->Open(buf, buf, t.pn, h);
      ASSERT_FALSE(r.ok()) << t.name;
      EXPECT_TRUE(Is(r.error(), ErrDecryptionFailed)) << t.name;
    }
  }
}

TEST(PacketProtection, PacketNumberZeroUsesTheIVAsNonce) {
  const auto secret = std::vector<uint8_t>(32, 7);
  const cipherSuite& suite = getCipherSuite(0x1301);
  auto sealer = newLongHeaderSealer(createAEAD(suite, secret, Version1),
                                    newHeaderProtector(suite, secret, true, Version1));
  // Both buffers start out equal: 10 bytes of plaintext, then 16 bytes that the tag overwrites.
  std::vector<uint8_t> viaSealer(10 + 16, 0xaa), direct = viaSealer;
  sealer->Seal(viaSealer, std::span(viaSealer).first(10), 0, {});

  // Derives key and IV by hand with the version 1 labels, so that the comparison does not depend
  // on createAEAD.
  auto key = hkdfExpandLabel(suite.Hash, secret, {}, "quic key", 16);
  auto iv = hkdfExpandLabel(suite.Hash, secret, {}, "quic iv", 12);
  auto raw = platform::crypto::AEAD::New(platform::crypto::AEADAlgorithm::AES128GCM, key);
  ASSERT_TRUE(raw.ok());
  // The IV goes in unchanged: XOR with packet number 0 leaves it as it is, so both ways must give
  // the same bytes.
  raw->Seal(iv, {}, direct, 10);
  EXPECT_EQ(Hex(viaSealer), Hex(direct));
}

// The opener expands packet numbers against the largest one it opened; failures leave that
// unchanged.
TEST(PacketProtection, OpenerTracksTheHighestPacketNumber) {
  // Both sides derive their Initial keys from the same connection ID, so what the client seals the
  // server can open.
  auto client = NewInitialAEAD(protocol::ParseConnectionID(FromHex("0102030405060708")),
                               protocol::PerspectiveClient, Version1);
  auto server = NewInitialAEAD(protocol::ParseConnectionID(FromHex("0102030405060708")),
                               protocol::PerspectiveServer, Version1);
  LongHeaderOpener& opener = *server.opener;
  EXPECT_EQ(opener.DecodePacketNumber(0xff, 1), 0xff);  // against 0 before any packet

  auto sealAt = [&](protocol::PacketNumber pn) {
    std::vector<uint8_t> b(5 + 16, 0x33);
    client.sealer->Seal(b, std::span(b).first(5), pn, {});
    return b;
  };
  auto good = sealAt(300);
  auto bad = sealAt(1000);
  // One flipped ciphertext bit makes packet 1000 fail. Had it been counted all the same, the next
  // number expected would be 1001, and the byte 0x10 would expand to 0x410 (1040) instead of 0x10.
  bad[0] ^= 1;
  ASSERT_FALSE(opener.Open(bad, bad, 1000, {}).ok());
  EXPECT_EQ(opener.DecodePacketNumber(0x10, 1), 0x10) << "a failed open must not move it";
  ASSERT_TRUE(opener.Open(good, good, 300, {}).ok());
  EXPECT_EQ(opener.DecodePacketNumber(0x2d, 1), 0x12d);  // closest to 301 with low byte 0x2d
  auto older = sealAt(200);
  ASSERT_TRUE(opener.Open(older, older, 200, {}).ok());
  EXPECT_EQ(opener.DecodePacketNumber(0x2d, 1), 0x12d) << "an older packet must not lower it";
}

// With a 1-byte packet number only mask byte 1 touches it, and the bits of the first byte
// outside the mask keep their value: 4 for long headers, 3 for short ones.
TEST(PacketProtection, HeaderProtectionTouchesOnlyItsBits) {
  const auto secret = std::vector<uint8_t>(32, 9);
  const std::vector<uint8_t> sample(16, 0x5c);
  for (bool isLong : {true, false}) {
    // One suite for each header protection algorithm, AES and ChaCha20.
    for (uint16_t id : {0x1301, 0x1303}) {
      SCOPED_TRACE(testing::Message() << "long " << isLong << " suite " << id);
      auto hp = newHeaderProtector(getCipherSuite(id), secret, isLong, Version1);
      // With all bits set, a protected bit may change but a bit outside the mask must still read
      // 1: the upper four (0xf0) in a long header, the upper three (0xe0) in a short one.
      uint8_t first = 0xff;
      std::array<uint8_t, 4> pn = {0x12, 0x34, 0x56, 0x78};
      std::array<uint8_t, 4> orig = pn;
      hp->EncryptHeader(sample, first, std::span(pn).first(1));
      EXPECT_EQ(first & (isLong ? 0xf0 : 0xe0), isLong ? 0xf0 : 0xe0);
      EXPECT_EQ(Hex(std::span(pn).subspan(1)), Hex(std::span(orig).subspan(1)));
      hp->DecryptHeader(sample, first, std::span(pn).first(1));
      EXPECT_EQ(first, 0xff);
      EXPECT_EQ(Hex(pn), Hex(orig));
    }
  }
  auto hp = newHeaderProtector(getCipherSuite(0x1301), secret, true, Version1);
  uint8_t first = 0;
  std::array<uint8_t, 4> pn{};
  // The sample is one byte short of the required 16, and the other arguments are valid.
  EXPECT_DEATH(hp->EncryptHeader(std::span(sample).first(15), first, pn), "invalid sample size");
}

}  // namespace
}  // namespace quic::handshake
