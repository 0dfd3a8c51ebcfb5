/*
 * Both unpack methods run one sequence on the packet's buffer: get the level's opener, check the
 * length, unmask and parse the header, put back ciphertext bytes that were unmasked with it,
 * decode the packet number and open the payload in place. The order is forced: the packet number's
 * length is hidden until the mask is off, and the AEAD needs the full number and the finished
 * header. An invalid-reserved-bits error is carried along and returned once the payload has
 * opened.
 */
#include "quic/packet_unpacker.h"

#include <algorithm>
#include <array>

#include "internal/qerr/errors.h"
#include "internal/wire/short_header.h"
#include "platform/base/reader.h"

namespace quic {

using protocol::PacketNumber;

namespace {

// Header protection samples 16 bytes starting 4 bytes after the start of the packet number
// (RFC 9001 section 5.4.2), so a packet needs 20 bytes after the header's fixed part.
constexpr size_t sampleOffset = 4;
constexpr size_t sampleLen = 16;
constexpr size_t minBytesAfterHeader = sampleOffset + sampleLen;

Error emptyPacket() {
  return qerr::TransportError{.ErrorCode = qerr::ProtocolViolation, .ErrorMessage = "empty packet"};
}

Error undecodablePacketNumber() {
  return headerParseError{NewError("packet number outside the packet-number space")};
}

// The bytes after the header's fixed part, 0 when the packet is shorter than that part.
size_t bytesAfter(std::span<const uint8_t> data, size_t hdrLen) {
  // The comparison keeps the unsigned subtraction from wrapping: 3 bytes against a 5-byte header
  // give 0, not a huge count.
  return data.size() > hdrLen ? data.size() - hdrLen : 0;
}

// Removes header protection: the four bytes at hdrLen are unmasked as packet-number bytes; the
// caller learns the packet number's length only afterwards and then restores the bytes beyond
// it, which belong to the ciphertext. Returns the bytes as received. data holds at least
// hdrLen + 20 bytes.
template <class Opener>
std::array<uint8_t, 4> removeHeaderProtection(Opener& o, std::span<uint8_t> data, size_t hdrLen) {
  std::array<uint8_t, 4> orig;
  // Saved before the unmasking overwrites them. With hdrLen 5 these are bytes 5 to 8 and the
  // sample is bytes 9 to 24, so the two ranges do not overlap.
  std::copy_n(data.begin() + ptrdiff_t(hdrLen), 4, orig.begin());
  o.DecryptHeader(data.subspan(hdrLen + sampleOffset, sampleLen), data[0], data.subspan(hdrLen, 4));
  return orig;
}

void restoreCiphertext(std::span<uint8_t> data, size_t hdrLen, size_t pnEnd,
                       const std::array<uint8_t, 4>& orig) {
  // With hdrLen 5 and a 1-byte packet number, pnEnd is 6 and bytes 6, 7 and 8 get back orig[1] to
  // orig[3]. A 4-byte number leaves nothing to restore.
  for (size_t i = pnEnd; i < hdrLen + 4; i++)
    data[i] = orig[i - hdrLen];
}

}  // namespace

Error unpackLongHeader(handshake::LongHeaderOpener& hd, const wire::Header& hdr,
                       std::span<uint8_t> data, protocol::VersionNumber v,
                       wire::ExtendedHeader& out) {
  const size_t hdrLen = size_t(hdr.ParsedLen());
  // This bound keeps the subspans in removeHeaderProtection inside data, whatever the packet
  // number's real length turns out to be.
  if (data.size() < hdrLen + minBytesAfterHeader) {
    return Errorf("Packet too small. Expected at least 20 bytes after the header, got {}",
                  bytesAfter(data, hdrLen));
  }
  const auto orig = removeHeaderProtection(hd, data, hdrLen);
  platform::base::Reader r(data);
  Error err = hdr.ParseExtended(r, v, out);
  // Invalid reserved bits still leave a usable header, so the ciphertext has to be restored for
  // the caller's Open. Other errors end the packet and skip the restoring.
  if (err && !Is(err, wire::ErrInvalidReservedBits)) return err;
  restoreCiphertext(data, hdrLen, size_t(out.ParsedLen()), orig);
  return err;
}

Result<unpackedPacket> packetUnpacker::UnpackLongHeader(const wire::Header& hdr, monotime,
                                                        std::span<uint8_t> data,
                                                        protocol::VersionNumber v) {
  protocol::EncryptionLevel level{};
  switch (hdr.Type) {
    case protocol::PacketTypeInitial:
      level = protocol::EncryptionInitial;
      break;
    case protocol::PacketTypeHandshake:
      level = protocol::EncryptionHandshake;
      break;
    case protocol::PacketType0RTT:
      level = protocol::Encryption0RTT;
      break;
    // Retry ends up here: it has no packet number and no payload to open with a level's keys.
    default:
      return Errorf("unknown packet type: {}", protocol::String(hdr.Type));
  }
  auto opener = level == protocol::EncryptionInitial     ? cs.GetInitialOpener()
                : level == protocol::EncryptionHandshake ? cs.GetHandshakeOpener()
                                                         : cs.Get0RTTOpener();
  if (!opener.ok()) return opener.error();

  unpackedPacket p{.encryptionLevel = level};
  Error reservedBits = unpackLongHeader(**opener, hdr, data, v, p.hdr);
  if (reservedBits && !Is(reservedBits, wire::ErrInvalidReservedBits)) {
    return headerParseError{reservedBits};
  }
  const PacketNumber pn = (*opener)->DecodePacketNumber(p.hdr.PacketNumber, p.hdr.PacketNumberLen);
  // Stops before Open, because the AEAD nonce is built from the packet number.
  if (pn == protocol::InvalidPacketNumber) return undecodablePacketNumber();
  p.hdr.PacketNumber = pn;

  const size_t hdrLen = size_t(p.hdr.ParsedLen());
  std::span<uint8_t> payload = data.subspan(hdrLen);
  // Source and destination are the same span, so n marks where the plaintext ends within it. The
  // associated data is the header in its unmasked form, as the sender authenticated it.
  auto n = (*opener)->Open(payload, payload, pn, data.first(hdrLen));
  if (!n.ok()) return n.error();
  // Reserved bits count only for a packet that authenticates: anyone can flip them in a forged
  // one.
  if (reservedBits) return reservedBits;
  if (*n == 0) return emptyPacket();
  p.data = payload.first(*n);
  return p;
}

Result<unpackedShortHeaderPacket> packetUnpacker::UnpackShortHeader(monotime rcvTime,
                                                                    std::span<uint8_t> data) {
  auto opener = cs.Get1RTTOpener(rcvTime);
  if (!opener.ok()) return opener.error();

  // A short header does not carry its connection ID's length, so it comes from the constructor.
  // With 4-byte IDs hdrLen is 5 and data must hold at least 25 bytes.
  const size_t hdrLen = 1 + size_t(shortHdrConnIDLen);
  if (data.size() < hdrLen + minBytesAfterHeader) {
    return headerParseError{
        Errorf("packet too small, expected at least 20 bytes after the header, got {}",
               bytesAfter(data, hdrLen))};
  }
  const auto orig = removeHeaderProtection(**opener, data, hdrLen);
  wire::ShortHeader sh;
  Error reservedBits = wire::ParseShortHeader(data, shortHdrConnIDLen, sh);
  if (reservedBits && !Is(reservedBits, wire::ErrInvalidReservedBits)) {
    return headerParseError{reservedBits};
  }
  restoreCiphertext(data, hdrLen, hdrLen + sh.PacketNumberLen, orig);

  const PacketNumber pn = (*opener)->DecodePacketNumber(sh.PacketNumber, sh.PacketNumberLen);
  if (pn == protocol::InvalidPacketNumber) return undecodablePacketNumber();

  const size_t l = size_t(sh.Len);
  std::span<uint8_t> payload = data.subspan(l);
  // The key phase goes along because 1-RTT keys can change during a connection, and the bit tells
  // which keys sealed the packet.
  auto n = (*opener)->Open(payload, payload, rcvTime, pn, sh.KeyPhase, data.first(l));
  if (!n.ok()) return n.error();
  if (reservedBits) return reservedBits;
  if (*n == 0) return emptyPacket();
  return unpackedShortHeaderPacket{
      .pn = pn, .pnLen = sh.PacketNumberLen, .kp = sh.KeyPhase, .data = payload.first(*n)};
}

std::unique_ptr<unpacker> newPacketUnpacker(handshake::CryptoSetup& cs, int shortHdrConnIDLen) {
  return std::make_unique<packetUnpacker>(cs, shortHdrConnIDLen);
}

}  // namespace quic
