#pragma once
// Keyed hashes for the packet handler map's keys.
//
// Connection IDs and reset tokens in the map come partly from peers (a client's first
// destination ID, the tokens of its NEW_CONNECTION_ID frames), so an unkeyed hash would let a
// peer choose keys that all land in one bucket and turn every lookup into a walk. Each map
// draws its own 128-bit key and hashes with SipHash-1-3, a keyed pseudo-random function that
// is fast on short inputs: a connection ID costs three compression rounds and three
// finalisation rounds, whatever its length.
//
// Thread safety: the hashers are immutable values.

#include <cstddef>
#include <cstdint>

#include "internal/protocol/connection_id.h"

namespace quic {

struct sipHashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
  // A key from the cryptographic random source.
  static sipHashKey Random();
};

// SipHash-1-3 of a connection ID's 20 zero-padded bytes followed by its length.
struct connIDHash {
  sipHashKey key;
  size_t operator()(const protocol::ConnectionID& id) const noexcept;
};

// SipHash-1-3 of the 16 token bytes.
struct resetTokenHash {
  sipHashKey key;
  size_t operator()(const protocol::StatelessResetToken& t) const noexcept;
};

}  // namespace quic
