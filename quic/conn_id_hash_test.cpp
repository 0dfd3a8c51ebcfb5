#include "quic/conn_id_hash.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace quic {
namespace {

using protocol::ConnectionID;
using protocol::ParseConnectionID;

TEST(ConnIDHash, EveryByteTheLengthAndTheKeyCount) {
  const connIDHash h{sipHashKey::Random()};
  std::array<uint8_t, 20> b{};
  for (size_t i = 0; i < b.size(); i++)
    b[i] = uint8_t(i + 1);
  const ConnectionID full = ParseConnectionID(b);
  EXPECT_EQ(h(full), h(ParseConnectionID(b)));

  // Flipping any one byte changes the hash.
  std::set<size_t> seen{h(full)};
  for (size_t i = 0; i < b.size(); i++) {
    auto c = b;
    c[i] ^= 0x80;
    seen.insert(h(ParseConnectionID(c)));
  }
  EXPECT_EQ(seen.size(), 21u);

  // IDs that differ only in trailing zero bytes are different keys.
  const std::array<uint8_t, 3> zeros{};
  std::set<size_t> byLen;
  for (size_t n = 0; n <= zeros.size(); n++)
    byLen.insert(h(ParseConnectionID(std::span(zeros.data(), n))));
  EXPECT_EQ(byLen.size(), 4u);

  // Another map's key gives other hashes.
  const connIDHash other{sipHashKey::Random()};
  EXPECT_NE(h(full), other(full));
}

TEST(ResetTokenHash, EveryByteAndTheKeyCount) {
  const resetTokenHash h{sipHashKey::Random()};
  protocol::StatelessResetToken t{};
  std::set<size_t> seen{h(t)};
  for (size_t i = 0; i < t.size(); i++) {
    auto u = t;
    u[i] = 1;
    seen.insert(h(u));
  }
  EXPECT_EQ(seen.size(), 17u);
  EXPECT_NE(h(t), resetTokenHash{sipHashKey::Random()}(t));
}

}  // namespace
}  // namespace quic
