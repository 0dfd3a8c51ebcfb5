#pragma once
// Packet protection of 1-RTT (short-header) packets: the sealer that the packer uses and the
// opener that the unpacker uses. Both are views of the connection's one key-phase-aware AEAD
// (updatableAEAD), owned by its crypto setup.
//
// Thread safety: the connection's event-loop task only.

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/handshake/aead.h"
#include "internal/protocol/protocol.h"
#include "platform/base/result.h"
#include "platform/base/time.h"

namespace quic::handshake {

// A long-header sealer that also chooses the key phase. The packer calls KeyPhase once for
// every 1-RTT packet, before sealing it: a key update that is due starts with that packet.
class ShortHeaderSealer : public LongHeaderSealer {
 public:
  // The key-phase bit to put into the next packet's first byte (possibly after initiating a key
  // update).
  virtual protocol::KeyPhaseBit KeyPhase() = 0;
};

class ShortHeaderOpener {
 public:
  virtual ~ShortHeaderOpener() = default;
  // The full packet number of a truncated one of wirePNLen bytes, expanded against the largest
  // packet number opened so far (0 before the first).
  virtual protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                                    protocol::PacketNumberLen wirePNLen) const = 0;
  // Removes header protection in place (see headerProtector for the argument contract).
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                             std::span<uint8_t> pnBytes) = 0;
  // Opens src (ciphertext and tag) into dst (src.size() - 16 bytes; in place when it starts at
  // src) and returns the plaintext length. rcvTime is the packet's receive time (it decides
  // when the previous key phase's key is dropped); kp the key-phase bit of its header; ad the
  // header. Errors:
  //   - ErrDecryptionFailed: the packet does not authenticate (drop it);
  //   - ErrKeysDropped: the packet is of a key phase whose key is gone (drop it);
  //   - qerr::TransportError AEAD_LIMIT_REACHED or KEY_UPDATE_ERROR (close the connection).
  // dst's contents are unspecified after an error.
  [[nodiscard]] virtual Result<size_t> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                            monotime rcvTime, protocol::PacketNumber pn,
                                            protocol::KeyPhaseBit kp,
                                            std::span<const uint8_t> ad) = 0;
};

}  // namespace quic::handshake
