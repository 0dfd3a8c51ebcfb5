/*
 * Reads and writes Version Negotiation packets. Both parsers run the same ID reader over one
 * Reader, whose position carries through the five fixed bytes and the two length-prefixed IDs; the
 * full parser then takes whatever remains as the version list. Composing appends the fields in
 * wire order to one vector, greasing the version list first so that the final size is known.
 */
#include "internal/wire/version_negotiation.h"

#include <array>

#include "platform/base/bigendian.h"
#include "platform/base/random.h"
#include "platform/base/reader.h"

namespace quic::wire {

using platform::base::Reader;
using protocol::ArbitraryLenConnectionID;

namespace {

const Error errEmptyVersionList = NewError("Version Negotiation packet has empty version list");
const Error errInvalidVersionListLen =
    NewError("Version Negotiation packet has a version list with an invalid length");

constexpr size_t kMaxArbitraryConnIDLen = 255;

Error readArbitraryLenConnectionID(Reader& r, ArbitraryLenConnectionID& out) {
  auto l = r.ReadByte();
  if (!l.ok()) return l.error();
  // Checked before Next: a length byte of 20 with 19 bytes left is ErrEOF, not a short ID.
  if (r.Len() < *l) return ErrEOF;
  out = ArbitraryLenConnectionID(r.Next(*l));
  return nullptr;
}

void appendArbitraryLenConnectionID(std::vector<uint8_t>& b, const ArbitraryLenConnectionID& c) {
  // The length has to fit its one-byte prefix: 256 would be cast to 0, and a reader would take the
  // ID's bytes for the next field.
  if (size_t(c.Len()) > kMaxArbitraryConnIDLen) {
    fatal("connection ID of {} bytes in a Version Negotiation packet", c.Len());
  }
  b.push_back(uint8_t(c.Len()));
  b.insert(b.end(), c.Bytes().begin(), c.Bytes().end());
}

// Reads both IDs from r, which starts at the first byte.
Error readConnectionIDs(Reader& r, ArbitraryLenConnectionIDs& out) {
  if (r.Len() < 5) return ErrEOF;
  r.Skip(5);
  if (Error err = readArbitraryLenConnectionID(r, out.DestConnectionID)) return err;
  if (Error err = readArbitraryLenConnectionID(r, out.SrcConnectionID)) return err;
  // Pos counts from the start of the datagram: IDs of 2 and 1 bytes give 5 + 1 + 2 + 1 + 1 = 10.
  out.BytesParsed = protocol::ByteCount(r.Pos());
  return nullptr;
}

}  // namespace

Result<ArbitraryLenConnectionIDs> ParseArbitraryLenConnectionIDs(std::span<const uint8_t> data) {
  Reader r(data);
  ArbitraryLenConnectionIDs ids;
  if (Error err = readConnectionIDs(r, ids)) return err;
  return ids;
}

Result<VersionNegotiationPacket> ParseVersionNegotiationPacket(std::span<const uint8_t> data) {
  Reader r(data);
  ArbitraryLenConnectionIDs ids;
  if (Error err = readConnectionIDs(r, ids)) return err;
  // Has to be told apart here, since a length of 0 would pass the modulo check.
  if (r.Len() == 0) return errEmptyVersionList;
  if (r.Len() % 4 != 0) return errInvalidVersionListLen;
  VersionNegotiationPacket p{std::move(ids.DestConnectionID), std::move(ids.SrcConnectionID), {}};
  p.Versions.reserve(r.Len() / 4);
  while (r.Len() > 0)
    p.Versions.emplace_back(platform::base::LoadBE32(r.Next(4).data()));
  return p;
}

std::vector<uint8_t> ComposeVersionNegotiation(const ArbitraryLenConnectionID& dest,
                                               const ArbitraryLenConnectionID& src,
                                               std::span<const protocol::VersionNumber> versions) {
  std::vector<protocol::VersionNumber> greased = protocol::GetGreasedVersions(versions);
  std::vector<uint8_t> b;
  b.reserve(1 + 4 + 1 + size_t(dest.Len()) + 1 + size_t(src.Len()) + 4 * greased.size());
  std::array<uint8_t, 1> r{};
  // The kernel's source does not fail once initialised; a zero draw is still a valid byte.
  (void)platform::base::RandomBytes(r);
  // Sets the top two bits and keeps the six random ones: a draw of 0x05 becomes 0xc5.
  b.push_back(r[0] | 0xc0);
  platform::base::AppendBE32(b, 0);
  appendArbitraryLenConnectionID(b, dest);
  appendArbitraryLenConnectionID(b, src);
  for (protocol::VersionNumber v : greased)
    platform::base::AppendBE32(b, v);
  return b;
}

}  // namespace quic::wire
