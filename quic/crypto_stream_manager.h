#pragma once
// cryptoStreamManager: routes received CRYPTO frames to the crypto stream of their encryption
// level and passes the in-order data on to the crypto setup, drops a level's stream when the
// connection drops the level, and hands out post-handshake data (session tickets) to send.
//
// A connection has three crypto streams (Initial, Handshake, 1-RTT; 0-RTT packets carry no
// CRYPTO frames). The connection owns them (the packer uses the Initial and Handshake streams
// too) and must keep them alive as long as the manager.
//
// Threads: the connection's event loop only.

#include <memory>
#include <optional>
#include <span>

#include "internal/handshake/crypto_setup.h"
#include "internal/protocol/protocol.h"
#include "internal/wire/crypto_frame.h"
#include "platform/base/error.h"
#include "quic/crypto_stream.h"

namespace quic {

// What the manager needs of the crypto setup.
class cryptoDataHandler {
 public:
  virtual ~cryptoDataHandler() = default;
  // In-order handshake bytes of one level; errors are transport errors.
  [[nodiscard]] virtual Error HandleMessage(std::span<const uint8_t> data,
                                            protocol::EncryptionLevel level) = 0;
  virtual handshake::Event NextEvent() = 0;
};

// The crypto setup as a cryptoDataHandler; cs must outlive the view.
std::unique_ptr<cryptoDataHandler> newCryptoDataHandler(handshake::CryptoSetup& cs);

class cryptoStreamManager {
 public:
  // All four must outlive the manager.
  cryptoStreamManager(cryptoDataHandler& cryptoHandler, cryptoStream& initialStream,
                      cryptoStream& handshakeStream, cryptoStream& oneRTTStream)
      : cryptoHandler(cryptoHandler),
        initialStream(initialStream),
        handshakeStream(handshakeStream),
        oneRTTStream(oneRTTStream) {}

  // Hands the frame to its level's stream, then every piece of data that became available to
  // the crypto setup. Errors: "received CRYPTO frame with unexpected encryption level: %s" (the
  // 0-RTT level), the stream's errors, and the first error of the crypto setup.
  [[nodiscard]] Error HandleCryptoFrame(wire::CryptoFrame f, protocol::EncryptionLevel level);
  // A CRYPTO frame of at most maxSize bytes with data written to the 1-RTT stream, or none.
  std::optional<wire::CryptoFrame> GetPostHandshakeData(protocol::ByteCount maxSize);
  // Finishes the Initial or the Handshake stream, returning its error; any other level is a
  // programming error (fatal: "dropped unexpected encryption level: %s").
  [[nodiscard]] Error Drop(protocol::EncryptionLevel level);

 private:
  cryptoDataHandler& cryptoHandler;
  cryptoStream& initialStream;
  cryptoStream& handshakeStream;
  cryptoStream& oneRTTStream;
};

}  // namespace quic
