/*
 * Derives the packet protection of the Initial level for both directions from nothing but a
 * connection ID and the QUIC version. The ID and the version's salt give a common secret, which is
 * expanded into a client and a server secret; each of these yields an AEAD and a header protector.
 * The perspective decides which secret seals and which opens, so two ends agree only if they use
 * the same connection ID and version.
 */
#include "internal/handshake/initial_aead.h"

#include "internal/handshake/hkdf.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/wipe.h"

namespace quic::handshake {
namespace {

namespace crypto = platform::crypto;

constexpr std::array<uint8_t, 20> quicSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> quicSaltV2 = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6,
                                                0xdb, 0x81, 0x93, 0x81, 0xbe, 0x6e, 0x26,
                                                0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

// One direction's Initial protection: AES-128-GCM from the secret's key and IV, and AES header
// protection with the long-header mask.
std::pair<xorNonceAEAD, std::unique_ptr<headerProtector>> initialKeys(
    std::span<const uint8_t> secret, protocol::VersionNumber v) {
  // createAEAD with the Initial suite derives exactly computeInitialKeyAndIV's key and IV.
  return {createAEAD(initialSuite(), secret, v),
          newHeaderProtector(initialSuite(), secret, true, v)};
}

}  // namespace

const cipherSuite& initialSuite() { return getCipherSuite(0x1301); }

// As with the labels in hkdf.cpp, every version other than Version2 gets the version 1 values.
std::span<const uint8_t, 20> getSalt(protocol::VersionNumber v) {
  return v == protocol::Version2 ? quicSaltV2 : quicSaltV1;
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> computeSecrets(
    const protocol::ConnectionID& connID, protocol::VersionNumber v) {
  // 32 bytes is the SHA-256 output size, which is what HKDF-Extract produces.
  std::array<uint8_t, 32> initialSecret{};
  if (Error err =
          crypto::HKDFExtract(crypto::Hash::SHA256, getSalt(v), connID.Bytes(), initialSecret)) {
    fatal("HKDF-Extract of the Initial secret: {}", err.message());
  }
  // Unlike the key, IV and header-protection labels, these two are the same for every version;
  // here only the salt differs.
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> secrets{
      hkdfExpandLabel(crypto::Hash::SHA256, initialSecret, {}, "client in", 32),
      hkdfExpandLabel(crypto::Hash::SHA256, initialSecret, {}, "server in", 32)};
  crypto::Wipe(initialSecret);
  return secrets;
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> computeInitialKeyAndIV(
    std::span<const uint8_t> secret, protocol::VersionNumber v) {
  return {hkdfExpandLabel(crypto::Hash::SHA256, secret, {}, hkdfKeyLabel(v), 16),
          hkdfExpandLabel(crypto::Hash::SHA256, secret, {}, hkdfIVLabel(v), 12)};
}

// The client seals with the "client in" secret and opens with the "server in" one; the server does
// the reverse.
InitialAEAD NewInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers,
                           protocol::VersionNumber v) {
  auto [clientSecret, serverSecret] = computeSecrets(connID, v);
  const auto& mySecret = pers == protocol::PerspectiveClient ? clientSecret : serverSecret;
  const auto& otherSecret = pers == protocol::PerspectiveClient ? serverSecret : clientSecret;
  auto [sealAEAD, sealHP] = initialKeys(mySecret, v);
  auto [openAEAD, openHP] = initialKeys(otherSecret, v);
  // mySecret and otherSecret refer to these two vectors, so the wipe must come after both
  // initialKeys calls; before them, the keys would be derived from wiped bytes.
  crypto::Wipe(clientSecret);
  crypto::Wipe(serverSecret);
  return {newLongHeaderSealer(std::move(sealAEAD), std::move(sealHP)),
          newLongHeaderOpener(std::move(openAEAD), std::move(openHP))};
}

}  // namespace quic::handshake
