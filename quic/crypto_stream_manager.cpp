/*
 * Moves handshake bytes between the crypto streams and the crypto setup. A received frame goes
 * into the stream of its level, and whatever that makes readable is passed on at once, in the same
 * call. Dropping a level only marks its stream finished, so retransmitted frames can still be
 * routed to it afterwards.
 */
#include "quic/crypto_stream_manager.h"

#include <utility>

namespace quic {

namespace {

class cryptoSetupDataHandler final : public cryptoDataHandler {
 public:
  explicit cryptoSetupDataHandler(handshake::CryptoSetup& cs) : cs(cs) {}
  Error HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel level) override {
    return cs.HandleMessage(data, level);
  }
  handshake::Event NextEvent() override { return cs.NextEvent(); }

 private:
  handshake::CryptoSetup& cs;
};

}  // namespace

std::unique_ptr<cryptoDataHandler> newCryptoDataHandler(handshake::CryptoSetup& cs) {
  return std::make_unique<cryptoSetupDataHandler>(cs);
}

Error cryptoStreamManager::HandleCryptoFrame(wire::CryptoFrame f, protocol::EncryptionLevel level) {
  cryptoStream* stream = nullptr;
  switch (level) {
    case protocol::EncryptionInitial:
      stream = &initialStream;
      break;
    case protocol::EncryptionHandshake:
      stream = &handshakeStream;
      break;
    case protocol::Encryption1RTT:
      stream = &oneRTTStream;
      break;
    default:
      return Errorf("received CRYPTO frame with unexpected encryption level: {}",
                    protocol::String(level));
  }
  if (Error err = stream->HandleCryptoFrame(std::move(f))) return err;
  // One frame can release several messages on the 1-RTT stream. With messages of 100 and 50 bytes
  // and bytes 50 to 149 already held, a frame with bytes 0 to 49 gives two passes, then none. A
  // frame that leaves a gap before it gives no pass and still succeeds.
  while (auto data = stream->GetCryptoData()) {
    if (Error err = cryptoHandler.HandleMessage(*data, level)) return err;
  }
  return nullptr;
}

std::optional<wire::CryptoFrame> cryptoStreamManager::GetPostHandshakeData(
    protocol::ByteCount maxSize) {
  if (!oneRTTStream.HasData()) return std::nullopt;
  // The frame returned can have empty data when maxSize has no room for its header; the bytes then
  // stay queued.
  return oneRTTStream.PopCryptoFrame(maxSize);
}

Error cryptoStreamManager::Drop(protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
      return initialStream.Finish();
    case protocol::EncryptionHandshake:
      return handshakeStream.Finish();
    default:
      fatal("dropped unexpected encryption level: {}", protocol::String(level));
  }
}

}  // namespace quic
