/*
 * Builds connection IDs from given bytes, from a reader or from random data, and prints and hashes
 * them. The reading and generating paths check the length themselves and then finish in
 * ParseConnectionID, which alone fills the private fields.
 */
#include "internal/protocol/connection_id.h"

#include <cstring>
#include <string_view>

#include "platform/base/random.h"

namespace quic::protocol {

const Error ErrInvalidConnectionIDLen = NewError("invalid Connection ID length");

namespace {
std::string idText(std::span<const uint8_t> b) {
  if (b.empty()) return "(empty)";
  return platform::base::Hex(b);
}
}  // namespace

std::string ConnectionID::String() const { return idText(Bytes()); }
std::string ArbitraryLenConnectionID::String() const { return idText(Bytes()); }

ConnectionID ParseConnectionID(std::span<const uint8_t> b) {
  if (b.size() > MaxConnIDLen) fatal("invalid conn id length");
  ConnectionID c;
  // An empty span may carry a null pointer, which memcpy does not accept even for zero bytes.
  if (!b.empty()) std::memcpy(c.b_.data(), b.data(), b.size());
  c.len_ = uint8_t(b.size());
  return c;
}

Result<ConnectionID> ReadConnectionID(platform::base::Reader& r, int length) {
  if (length == 0) return ConnectionID();
  // Negative lengths must be caught before the cast to size_t below, where they would turn into
  // huge values.
  if (length < 0 || length > MaxConnIDLen) return ErrInvalidConnectionIDLen;
  // A partial ID is reported as the end of the data as well: callers only distinguish "ran
  // out" from success here.
  if (r.Len() < size_t(length)) return ErrEOF;
  return ParseConnectionID(r.Next(size_t(length)));
}

Result<ConnectionID> GenerateConnectionID(int length) {
  if (length < 0 || length > MaxConnIDLen) fatal("invalid conn id length");
  std::array<uint8_t, MaxConnIDLen> b{};
  if (Error err = platform::base::RandomBytes(std::span(b.data(), size_t(length)))) return err;
  return ParseConnectionID(std::span(b.data(), size_t(length)));
}

Result<ConnectionID> GenerateConnectionIDForInitial() {
  uint8_t r = 0;
  if (Error err = platform::base::RandomBytes(std::span(&r, 1))) return err;
  // A byte of 0 gives length 8, 12 gives 20, and 255 gives 8 + 8 = 16. As 256 is not a multiple of
  // 13, lengths 8 to 16 come up slightly more often than 17 to 20.
  return GenerateConnectionID(8 + r % 13);
}

Result<ConnectionID> DefaultConnectionIDGenerator::GenerateConnectionID() const {
  // The qualifier is needed: inside the struct the plain name finds this member, which takes no
  // argument.
  return protocol::GenerateConnectionID(int(ConnLen));
}

}  // namespace quic::protocol

size_t std::hash<quic::protocol::ConnectionID>::operator()(
    const quic::protocol::ConnectionID& c) const noexcept {
  // Only the bytes within the length are hashed. Equal IDs agree in length and bytes, so they hash
  // alike, as unordered containers require.
  auto b = c.Bytes();
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
