// Version Negotiation packets: a packet that parses is composed again from its IDs and
// versions; the result must parse to the same IDs and the same versions plus one reserved one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/wire/header.h"
#include "internal/wire/version_negotiation.h"

namespace {

using namespace quic;
using namespace quic::wire;

void check(bool ok, const char* what) {
  if (!ok) fatal("version negotiation fuzz: {}", what);
}

bool isReserved(protocol::VersionNumber v) { return (v & 0x0f0f0f0f) == 0x0a0a0a0a; }

// got is want with one reserved version inserted somewhere.
bool greasedFrom(const std::vector<protocol::VersionNumber>& got,
                 const std::vector<protocol::VersionNumber>& want) {
  if (got.size() != want.size() + 1) return false;
  for (size_t i = 0; i < got.size(); i++) {
    if (!isReserved(got[i])) continue;
    std::vector<protocol::VersionNumber> without = got;
    without.erase(without.begin() + ptrdiff_t(i));
    if (without == want) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> packet(data, size);
  auto ids = ParseArbitraryLenConnectionIDs(packet);
  auto p = ParseVersionNegotiationPacket(packet);
  if (!p.ok()) return 0;
  check(ids.ok() && ids->DestConnectionID == p->DestConnectionID &&
            ids->SrcConnectionID == p->SrcConnectionID,
        "IDs differ between the two parsers");
  check(size_t(ids->BytesParsed) + 4 * p->Versions.size() == size, "versions do not fill packet");

  std::vector<uint8_t> b =
      ComposeVersionNegotiation(p->DestConnectionID, p->SrcConnectionID, p->Versions);
  check(IsVersionNegotiationPacket(b), "composed packet is not Version Negotiation");
  auto again = ParseVersionNegotiationPacket(b);
  check(again.ok(), "composed packet does not parse");
  check(again->DestConnectionID == p->DestConnectionID &&
            again->SrcConnectionID == p->SrcConnectionID,
        "composed IDs differ");
  check(greasedFrom(again->Versions, p->Versions), "composed versions differ");
  return 0;
}
