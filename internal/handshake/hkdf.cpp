#include "internal/handshake/hkdf.h"

#include "platform/base/bigendian.h"

namespace quic::handshake {

std::vector<uint8_t> hkdfExpandLabel(platform::crypto::Hash hash, std::span<const uint8_t> secret,
                                     std::span<const uint8_t> context, std::string_view label,
                                     size_t length) {
  constexpr std::string_view prefix = "tls13 ";
  // Only programming errors can violate these: labels and contexts are this package's own.
  if (prefix.size() + label.size() > 255 || context.size() > 255 || length > 0xffff) {
    fatal("quic: HKDF-Expand-Label invocation failed unexpectedly");
  }
  std::vector<uint8_t> info;
  info.reserve(2 + 1 + prefix.size() + label.size() + 1 + context.size());
  platform::base::AppendBE16(info, uint16_t(length));
  info.push_back(uint8_t(prefix.size() + label.size()));
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(uint8_t(context.size()));
  info.insert(info.end(), context.begin(), context.end());

  std::vector<uint8_t> out(length);
  if (platform::crypto::HKDFExpand(hash, secret, info, out)) {
    fatal("quic: HKDF-Expand-Label invocation failed unexpectedly");
  }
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
