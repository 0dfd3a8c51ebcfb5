#pragma once
// Initial packet protection (RFC 9001 section 5.2; RFC 9369 section 3.3.1 for QUIC version 2):
// keys derived from the destination connection ID of the client's first Initial.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "internal/handshake/aead.h"
#include "internal/handshake/cipher_suite.h"
#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"

namespace quic::handshake {

// The suite of all Initial keys: TLS_AES_128_GCM_SHA256.
const cipherSuite& initialSuite();

// The Initial salt: RFC 9369's for QUIC version 2, RFC 9001's for every other version.
std::span<const uint8_t, 20> getSalt(protocol::VersionNumber v);

// The client and server Initial secrets (32 bytes each) for a connection ID.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> computeSecrets(
    const protocol::ConnectionID& connID, protocol::VersionNumber v);

// The 16-byte packet key and 12-byte IV of an Initial secret.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> computeInitialKeyAndIV(
    std::span<const uint8_t> secret, protocol::VersionNumber v);

struct InitialAEAD {
  std::unique_ptr<LongHeaderSealer> sealer;
  std::unique_ptr<LongHeaderOpener> opener;
};

// The Initial sealer (this side's secret) and opener (the peer's secret) of one side of a
// connection whose client chose connID as its first destination connection ID.
InitialAEAD NewInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers,
                           protocol::VersionNumber v);

}  // namespace quic::handshake
