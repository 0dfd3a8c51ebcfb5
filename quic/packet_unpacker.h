#pragma once
// The packet unpacker: turns one received, protected QUIC packet into its header and decrypted
// payload (RFC 9001 section 5). It picks the opener of the packet's level from the crypto setup,
// removes header protection, parses the now visible packet number and flags, expands the
// packet number, and opens the payload with the header as associated data.
//
// Everything happens in place in the packet's buffer: header protection is removed there and
// the plaintext is written over the ciphertext; the payload returned is a view into it. A
// packet that fails leaves its bytes partly unmasked, except after ErrKeysNotYetAvailable
// (nothing was changed yet, so the connection may keep the packet for later).
//
// Errors and what the connection does with them:
//   - handshake::ErrKeysNotYetAvailable (keep the packet), handshake::ErrKeysDropped (drop it),
//     from the crypto setup, unchanged;
//   - a headerParseError (drop): the packet is too short for header protection's sample, its
//     header does not parse once unmasked, or its packet number cannot be decoded (it would
//     leave the packet-number space);
//   - handshake::ErrDecryptionFailed (drop);
//   - wire::ErrInvalidReservedBits, only for a packet that decrypted (close: PROTOCOL_VIOLATION);
//   - PROTOCOL_VIOLATION "empty packet" (close);
//   - the 1-RTT opener's key-update and AEAD-limit transport errors (close).
//
// Threads: the connection's event loop (or the server's packet task for unpackLongHeader).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/handshake/aead.h"
#include "internal/handshake/crypto_setup.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/wire/extended_header.h"
#include "internal/wire/header.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/time.h"

namespace quic {

// An error found while parsing a header after header protection was removed; the connection
// drops packets whose error is (or wraps) one.
struct headerParseError {
  Error err;
  std::string message() const { return err.message(); }
  Error unwrap() const { return err; }
};

// A decrypted long-header packet.
struct unpackedPacket {
  wire::ExtendedHeader hdr;  // with the full packet number
  protocol::EncryptionLevel encryptionLevel{};
  std::span<uint8_t> data;  // the payload, inside the packet's buffer
};

// A decrypted short-header packet.
struct unpackedShortHeaderPacket {
  protocol::PacketNumber pn = 0;
  protocol::PacketNumberLen pnLen = 0;
  protocol::KeyPhaseBit kp = protocol::KeyPhaseUndefined;
  std::span<uint8_t> data;  // the payload, inside the packet's buffer
};

class unpacker {
 public:
  virtual ~unpacker() = default;
  // hdr comes from wire::ParsePacket and data is exactly its packet (header, packet number,
  // payload and tag). The receive time is not used.
  [[nodiscard]] virtual Result<unpackedPacket> UnpackLongHeader(const wire::Header& hdr,
                                                                monotime rcvTime,
                                                                std::span<uint8_t> data,
                                                                protocol::VersionNumber v) = 0;
  // data is the rest of the datagram from the short header's first byte.
  [[nodiscard]] virtual Result<unpackedShortHeaderPacket> UnpackShortHeader(
      monotime rcvTime, std::span<uint8_t> data) = 0;
};

class packetUnpacker final : public unpacker {
 public:
  // cs must outlive the unpacker; shortHdrConnIDLen is the length of the connection IDs this
  // endpoint issued (the destination ID of every short-header packet it receives).
  packetUnpacker(handshake::CryptoSetup& cs, int shortHdrConnIDLen)
      : cs(cs), shortHdrConnIDLen(shortHdrConnIDLen) {}

  Result<unpackedPacket> UnpackLongHeader(const wire::Header& hdr, monotime rcvTime,
                                          std::span<uint8_t> data,
                                          protocol::VersionNumber v) override;
  Result<unpackedShortHeaderPacket> UnpackShortHeader(monotime rcvTime,
                                                      std::span<uint8_t> data) override;

 private:
  handshake::CryptoSetup& cs;
  const int shortHdrConnIDLen;
};

std::unique_ptr<unpacker> newPacketUnpacker(handshake::CryptoSetup& cs, int shortHdrConnIDLen);

// Removes header protection from the long-header packet data (hdr parsed from it by
// wire::ParsePacket) with the header decryptor of an opener and parses the extended header into
// out. Errors (not wrapped): "Packet too small. Expected at least 20 bytes after the header, got
// %d" (checked before the sample is taken), the extended header's parse errors (out unusable),
// and wire::ErrInvalidReservedBits with out usable. The packet number in out is truncated.
[[nodiscard]] Error unpackLongHeader(handshake::LongHeaderOpener& hd, const wire::Header& hdr,
                                     std::span<uint8_t> data, protocol::VersionNumber v,
                                     wire::ExtendedHeader& out);

}  // namespace quic
