#include "internal/handshake/aead.h"

#include "internal/handshake/hkdf.h"
#include "internal/protocol/packet_number.h"
#include "platform/base/bigendian.h"

namespace quic::handshake {

const Error ErrDecryptionFailed = NewError("decryption failed");
const Error ErrKeysNotYetAvailable =
    NewError("CryptoSetup: keys at this encryption level not yet available");
const Error ErrKeysDropped = NewError("CryptoSetup: keys were already dropped");

size_t longHeaderSealer::Seal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                              protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  platform::base::StoreBE64(nonceBuf_.data(), uint64_t(pn));
  return aead_.Seal(dst, nonceBuf_, src, ad);
}

protocol::PacketNumber longHeaderOpener::DecodePacketNumber(
    protocol::PacketNumber wirePN, protocol::PacketNumberLen wirePNLen) const {
  return protocol::DecodePacketNumber(wirePNLen, highestRcvdPN_, wirePN);
}

Result<size_t> longHeaderOpener::Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                      protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  platform::base::StoreBE64(nonceBuf_.data(), uint64_t(pn));
  auto n = aead_.Open(dst, nonceBuf_, src, ad);
  if (!n.ok()) return ErrDecryptionFailed;
  if (pn > highestRcvdPN_) highestRcvdPN_ = pn;
  return n;
}

std::unique_ptr<LongHeaderSealer> newLongHeaderSealer(xorNonceAEAD aead,
                                                      std::unique_ptr<headerProtector> hp) {
  return std::make_unique<longHeaderSealer>(std::move(aead), std::move(hp));
}

std::unique_ptr<LongHeaderOpener> newLongHeaderOpener(xorNonceAEAD aead,
                                                      std::unique_ptr<headerProtector> hp) {
  return std::make_unique<longHeaderOpener>(std::move(aead), std::move(hp));
}

xorNonceAEAD createAEAD(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                        protocol::VersionNumber v) {
  auto key = hkdfExpandLabel(suite.Hash, trafficSecret, {}, hkdfKeyLabel(v), suite.KeyLen);
  auto iv = hkdfExpandLabel(suite.Hash, trafficSecret, {}, hkdfIVLabel(v), suite.IVLen());
  return suite.AEAD(key, iv);
}

}  // namespace quic::handshake
