#pragma once
// HKDF-Expand-Label (RFC 8446 section 7.1) and the version-dependent labels of QUIC packet
// protection (RFC 9001 section 5.1, RFC 9369 section 3.3.2). Pure functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/protocol/version.h"
#include "platform/crypto/hkdf.h"

namespace quic::handshake {

// length bytes of HKDF-Expand(secret, HkdfLabel(length, "tls13 " + label, context)). An HKDF
// failure can only be a programming error (a length beyond 255 hash blocks) and ends the
// process with "quic: HKDF-Expand-Label invocation failed unexpectedly".
std::vector<uint8_t> hkdfExpandLabel(platform::crypto::Hash hash, std::span<const uint8_t> secret,
                                     std::span<const uint8_t> context, std::string_view label,
                                     size_t length);
// The same into out (length = out.size()), without touching the heap: for keys and secrets,
// which the caller keeps in its own storage and wipes.
void hkdfExpandLabel(platform::crypto::Hash hash, std::span<const uint8_t> secret,
                     std::span<const uint8_t> context, std::string_view label,
                     std::span<uint8_t> out);

// The labels of the packet key, the IV and the header-protection key: "quicv2 key", "quicv2 iv"
// and "quicv2 hp" for QUIC version 2, "quic key", "quic iv" and "quic hp" for every other
// version.
std::string_view hkdfKeyLabel(protocol::VersionNumber v);
std::string_view hkdfIVLabel(protocol::VersionNumber v);
std::string_view hkdfHeaderProtectionLabel(protocol::VersionNumber v);
// The label that derives the next key phase's traffic secret from the current one (RFC 9001
// section 6.1): "quicv2 ku" for QUIC version 2 (RFC 9369 section 3.3.2), "quic ku" for every
// other version.
std::string_view hkdfKeyUpdateLabel(protocol::VersionNumber v);

}  // namespace quic::handshake
