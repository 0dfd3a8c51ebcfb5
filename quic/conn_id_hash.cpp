#include "quic/conn_id_hash.h"

#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "platform/base/error.h"
#include "platform/base/random.h"

namespace quic {

namespace {

// SipHash (Aumasson and Bernstein) with one compression and three finalisation rounds, over
// a message given as whole little-endian words plus a final word that already holds the
// message's last bytes and its length in the top byte.
struct sipState {
  uint64_t v0, v1, v2, v3;

  explicit sipState(const sipHashKey& k)
      : v0(k.k0 ^ 0x736f6d6570736575ull),
        v1(k.k1 ^ 0x646f72616e646f6dull),
        v2(k.k0 ^ 0x6c7967656e657261ull),
        v3(k.k1 ^ 0x7465646279746573ull) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

uint64_t loadLE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

sipHashKey sipHashKey::Random() {
  std::array<uint8_t, 16> b{};
  if (Error err = platform::base::RandomBytes(b))
    fatal("cannot draw a hash key: {}", err.message());
  return {loadLE(b.data()), loadLE(b.data() + 8)};
}

size_t connIDHash::operator()(const protocol::ConnectionID& id) const noexcept {
  // The bytes beyond an ID's length are zero (a ConnectionID invariant), so the whole 20-byte
  // array is read; with the length in the message, IDs that differ only in trailing zero bytes
  // still hash apart. The message is 21 bytes: two words, then 5 bytes and the length 21.
  std::array<uint8_t, 24> b{};
  std::memcpy(b.data(), id.Bytes().data(), protocol::MaxConnIDLen);
  b[protocol::MaxConnIDLen] = uint8_t(id.Len());
  sipState s(key);
  s.absorb(loadLE(b.data()));
  s.absorb(loadLE(b.data() + 8));
  s.absorb(loadLE(b.data() + 16) | (uint64_t(21) << 56));
  return size_t(s.finish());
}

size_t resetTokenHash::operator()(const protocol::StatelessResetToken& t) const noexcept {
  sipState s(key);
  s.absorb(loadLE(t.data()));
  s.absorb(loadLE(t.data() + 8));
  s.absorb(uint64_t(16) << 56);
  return size_t(s.finish());
}

}  // namespace quic
