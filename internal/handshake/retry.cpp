#include "internal/handshake/retry.h"

#include <mutex>
#include <vector>

#include "platform/crypto/aead.h"

namespace quic::handshake {
namespace {

namespace crypto = platform::crypto;

constexpr std::array<uint8_t, 16> retryKeyV1 = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<uint8_t, 12> retryNonceV1 = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                  0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr std::array<uint8_t, 16> retryKeyV2 = {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2,
                                                0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92};
constexpr std::array<uint8_t, 12> retryNonceV2 = {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c,
                                                  0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a};

crypto::AEAD initAEAD(std::span<const uint8_t> key) {
  auto aead = crypto::AEAD::New(crypto::AEADAlgorithm::AES128GCM, key);
  if (!aead.ok()) fatal("creating the Retry AEAD: {}", aead.error().message());
  return std::move(aead).value();
}

// Process-wide, made on first use. The mutex guards everything else here: the AEAD contexts
// keep per-call state and the buffer is reused so that tagging allocates only while it grows.
struct retryState {
  std::mutex retryMutex;
  crypto::AEAD retryAEADv1 = initAEAD(retryKeyV1);
  crypto::AEAD retryAEADv2 = initAEAD(retryKeyV2);
  std::vector<uint8_t> retryBuf;
};

retryState& state() {
  static retryState s;
  return s;
}

}  // namespace

std::array<uint8_t, 16> GetRetryIntegrityTag(std::span<const uint8_t> retry,
                                             const protocol::ConnectionID& origDestConnID,
                                             protocol::VersionNumber v) {
  retryState& s = state();
  std::lock_guard lock(s.retryMutex);
  // The Retry pseudo-packet: ODCID length, ODCID, then the Retry packet without its tag.
  s.retryBuf.clear();
  s.retryBuf.push_back(uint8_t(origDestConnID.Len()));
  auto odcid = origDestConnID.Bytes();
  s.retryBuf.insert(s.retryBuf.end(), odcid.begin(), odcid.end());
  s.retryBuf.insert(s.retryBuf.end(), retry.begin(), retry.end());

  std::array<uint8_t, 16> tag{};
  bool v2 = v == protocol::Version2;
  crypto::AEAD& aead = v2 ? s.retryAEADv2 : s.retryAEADv1;
  size_t n = aead.Seal(v2 ? retryNonceV2 : retryNonceV1, s.retryBuf, {}, tag);
  s.retryBuf.clear();
  if (n != tag.size()) fatal("unexpected Retry integrity tag length: {}", n);
  return tag;
}

}  // namespace quic::handshake
