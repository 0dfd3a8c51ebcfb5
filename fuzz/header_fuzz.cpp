// Long and short header parsing and the splitting of coalesced packets. Input: one byte that
// chooses the short-header connection-ID length (mod 21), then the datagram.
// Every header that parses is written again and parsed back; the two must agree.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/wire/extended_header.h"
#include "internal/wire/header.h"
#include "internal/wire/short_header.h"

namespace {

using namespace quic;
using namespace quic::wire;

// An Error is true when set, so callers pass !call() to demand that the call succeeded.
void check(bool ok, const char* what) {
  if (!ok) fatal("header fuzz: {}", what);
}

// The packet number is not part of Header, so roundTripLong compares it separately.
bool sameHeader(const Header& a, const Header& b) {
  return a.Type == b.Type && a.Version == b.Version && a.DestConnectionID == b.DestConnectionID &&
         a.SrcConnectionID == b.SrcConnectionID && a.Length == b.Length && a.Token == b.Token;
}

// Append writes a Retry header without its 16-byte integrity tag, so the tag is copied from the
// end of the input. The caller passes a packet that ParsePacket accepted. A Retry has no Length,
// so it must take up the whole buffer and leave no rest.
void roundTripRetry(const Header& h, std::span<const uint8_t> packet) {
  std::vector<uint8_t> b;
  check(!ExtendedHeader{.Header = h}.Append(b, h.Version), "Retry header not written");
  auto tag = packet.last(16);
  b.insert(b.end(), tag.begin(), tag.end());
  Header again;
  std::span<const uint8_t> p, rest;
  check(!ParsePacket(b, again, p, rest), "written Retry does not parse");
  check(sameHeader(h, again) && rest.empty() && p.size() == b.size(), "Retry differs");
}

void roundTripLong(const Header& h, std::span<const uint8_t> packet) {
  if (h.Version == 0) return;  // Version Negotiation: not written by the header writer
  if (h.Type == protocol::PacketTypeRetry) return roundTripRetry(h, packet);
  platform::base::Reader r(packet);
  ExtendedHeader eh;
  Error err = h.ParseExtended(r, h.Version, eh);
  // With wrong reserved bits eh is still filled in. Fuzzed input sets those bits at random, so
  // giving up here would skip many usable headers.
  if (err && err != ErrInvalidReservedBits) return;
  check(eh.ParsedLen() <= protocol::ByteCount(packet.size()), "extended header beyond packet");
  // A two-byte varint carries 14 bits, so its largest value is 2^14 - 1 = 16383.
  if (h.Length > 16383) return;  // the writer's Length field has two bytes
  std::vector<uint8_t> b;
  check(!eh.Append(b, h.Version), "header not written");
  check(protocol::ByteCount(b.size()) == eh.GetLength(h.Version), "GetLength differs");
  // Length counts the packet number and the payload, so the payload has to be put back for the
  // written packet to parse as complete.
  auto payload = packet.subspan(size_t(eh.ParsedLen()));
  b.insert(b.end(), payload.begin(), payload.end());

  Header again;
  std::span<const uint8_t> p, rest;
  check(!ParsePacket(b, again, p, rest), "written header does not parse");
  check(rest.empty() && p.size() == b.size(), "written packet split differently");
  check(sameHeader(h, again), "header differs");
  platform::base::Reader r2(p);
  ExtendedHeader eh2;
  // No error is excused this time, since the writer leaves the reserved bits clear.
  check(!again.ParseExtended(r2, again.Version, eh2), "written extended header fails");
  // The parsed length is compared with GetLength, not with the length first read: a Length of 20
  // may have come in one byte but is written in two.
  check(eh2.PacketNumber == eh.PacketNumber && eh2.PacketNumberLen == eh.PacketNumberLen &&
            eh2.ParsedLen() == eh.GetLength(h.Version),
        "packet number differs");
}

// Walks the datagram packet by packet, as a receiver does, until nothing is left or a packet does
// not parse.
void splitCoalesced(std::span<const uint8_t> datagram) {
  std::span<const uint8_t> next = datagram;
  Header h;
  while (!next.empty()) {
    std::span<const uint8_t> packet, rest;
    Error err = ParsePacket(next, h, packet, rest);
    // h.Version is filled in even though parsing stopped with this error.
    if (err == ErrUnsupportedVersion) {
      check(!protocol::IsSupportedVersion(protocol::SupportedVersions, h.Version),
            "supported version reported as unsupported");
      check(ParseVersion(next).value() == h.Version, "version differs");
    }
    if (err) return;
    check(packet.data() == next.data() && packet.size() + rest.size() == next.size(),
          "split does not cover the datagram");
    // With 30 bytes parsed and a Length of 50 the packet is 80 bytes, and a 200-byte datagram
    // leaves 120 as rest.
    check(protocol::ByteCount(packet.size()) == h.ParsedLen() + h.Length, "packet length");
    // A long header states the length of its own connection ID, so the 0 passed here plays no
    // part.
    auto routed = ParseConnectionID(next, 0);
    check(routed.ok() && *routed == h.DestConnectionID, "routing ID differs");
    roundTripLong(h, packet);
    next = rest;
  }
}

void shortHeader(std::span<const uint8_t> datagram, int connIDLen) {
  ShortHeader sh;
  Error err = ParseShortHeader(datagram, connIDLen, sh);
  if (err && err != ErrInvalidReservedBits) return;
  // The successful parse has shown that the datagram holds the first byte and connIDLen more.
  auto dest = protocol::ParseConnectionID(datagram.subspan(1, size_t(connIDLen)));
  check(ParseConnectionID(datagram, connIDLen).value() == dest, "routing ID differs");
  std::vector<uint8_t> b;
  check(!AppendShortHeader(b, dest, sh.PacketNumber, sh.PacketNumberLen, sh.KeyPhase),
        "short header not written");
  // Len covers the first byte, the connection ID and the packet number: 1 + 8 + 2 = 11 for an
  // 8-byte ID and a 2-byte number. There are no varints in it, so the bytes themselves can be
  // compared: a first byte of 0x7f must come back as 0x47.
  check(protocol::ByteCount(b.size()) == sh.Len, "short header length differs");
  // The writer leaves the spin bit (0x20) and the reserved bits (0x18) clear.
  check(b[0] == (datagram[0] & ~0x38) && std::equal(b.begin() + 1, b.end(), datagram.begin() + 1),
        "short header bytes differ");
  ShortHeader again;
  check(!ParseShortHeader(b, connIDLen, again), "written short header fails");
  check(again.PacketNumber == sh.PacketNumber && again.PacketNumberLen == sh.PacketNumberLen &&
            again.KeyPhase == sh.KeyPhase && again.Len == sh.Len,
        "short header differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The remainder is 0 to 20, the connection ID lengths QUIC version 1 allows; a byte of 29 gives
  // 8.
  int connIDLen = data[0] % 21;
  std::span<const uint8_t> datagram(data + 1, size - 1);
  (void)IsVersionNegotiationPacket(datagram);
  (void)Is0RTTPacket(datagram);
  (void)ParseVersion(datagram);
  (void)ParseConnectionID(datagram, connIDLen);
  // The calls above also run on an empty datagram; from here on its first byte is read.
  if (datagram.empty()) return 0;
  if (IsLongHeaderPacket(datagram[0])) {
    splitCoalesced(datagram);
  } else {
    shortHeader(datagram, connIDLen);
  }
  return 0;
}
