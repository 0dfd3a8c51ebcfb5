/*
 * Builds the HkdfLabel structure in a fixed stack buffer and passes it to the platform's
 * HKDF-Expand; the vector overload only allocates the output and delegates to the span one. The
 * label functions pick the QUIC version's label, to which the expansion adds the "tls13 " prefix.
 */
#include "internal/handshake/hkdf.h"

#include <array>
#include <cstring>

#include "platform/base/bigendian.h"

namespace quic::handshake {

void hkdfExpandLabel(platform::crypto::Hash hash, std::span<const uint8_t> secret,
                     std::span<const uint8_t> context, std::string_view label,
                     std::span<uint8_t> out) {
  constexpr std::string_view prefix = "tls13 ";
  // Only programming errors can violate these: labels and contexts are this package's own.
  if (prefix.size() + label.size() > 255 || context.size() > 255 || out.size() > 0xffff) {
    fatal("quic: HKDF-Expand-Label invocation failed unexpectedly");
  }
  // The largest HkdfLabel: the length, a 255-byte label and a 255-byte context with their
  // length bytes. It holds no secret.
  std::array<uint8_t, 2 + 1 + 255 + 1 + 255> info;
  // n is the number of bytes written so far. For label "quic key", an empty context and 16 output
  // bytes, info holds 00 10, 0e (6 + 8), the 14 label bytes and 00, so n ends at 18.
  size_t n = 0;
  auto put = [&](auto bytes) {
    // An empty context may have a null data pointer, which memcpy must not get even for zero
    // bytes.
    if (bytes.empty()) return;
    std::memcpy(info.data() + n, bytes.data(), bytes.size());
    n += bytes.size();
  };
  platform::base::StoreBE16(info.data(), uint16_t(out.size()));
  n = 2;
  info[n++] = uint8_t(prefix.size() + label.size());
  put(prefix);
  put(label);
  info[n++] = uint8_t(context.size());
  put(context);
  // The length check above admits 65535 bytes, but HKDF stops at 255 hash blocks: 8160 bytes with
  // SHA-256.
  if (platform::crypto::HKDFExpand(hash, secret, std::span(info.data(), n), out)) {
    fatal("quic: HKDF-Expand-Label invocation failed unexpectedly");
  }
}

std::vector<uint8_t> hkdfExpandLabel(platform::crypto::Hash hash, std::span<const uint8_t> secret,
                                     std::span<const uint8_t> context, std::string_view label,
                                     size_t length) {
  std::vector<uint8_t> out(length);
  hkdfExpandLabel(hash, secret, context, label, std::span(out));
  return out;
}

std::string_view hkdfKeyLabel(protocol::VersionNumber v) {
  return v == protocol::Version2 ? "quicv2 key" : "quic key";
}
std::string_view hkdfIVLabel(protocol::VersionNumber v) {
  return v == protocol::Version2 ? "quicv2 iv" : "quic iv";
}
std::string_view hkdfHeaderProtectionLabel(protocol::VersionNumber v) {
  return v == protocol::Version2 ? "quicv2 hp" : "quic hp";
}
std::string_view hkdfKeyUpdateLabel(protocol::VersionNumber v) {
  return v == protocol::Version2 ? "quicv2 ku" : "quic ku";
}

}  // namespace quic::handshake
