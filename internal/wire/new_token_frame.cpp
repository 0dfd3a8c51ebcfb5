/*
 * Moves an opaque token between its length-prefixed wire form and a vector owned by the frame.
 */
#include "internal/wire/new_token_frame.h"

#include "internal/wire/frame_codec.h"
#include "quicvarint/varint.h"

namespace quic::wire {

namespace {
const Error errEmptyToken = NewError("token must not be empty");
}  // namespace

Result<NewTokenFrame> parseNewTokenFrame(platform::base::Reader& r, protocol::VersionNumber) {
  auto token = codec::readLengthPrefixed(r);
  if (!token.ok()) return token.error();
  // A length of 0 is well-formed as a prefix, so it needs its own check.
  if (token->empty()) return errEmptyToken;
  return NewTokenFrame{.Token = {token->begin(), token->end()}};
}

Error NewTokenFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  codec::appendFields(b, 0x07, uint64_t(Token.size()));
  b.insert(b.end(), Token.begin(), Token.end());
  return nullptr;
}

protocol::ByteCount NewTokenFrame::Length(protocol::VersionNumber) const {
  // The prefix grows with the token: 100 bytes need a 2-byte varint, giving 1 + 2 + 100 = 103.
  return codec::fieldsLength(uint64_t(Token.size())) + protocol::ByteCount(Token.size());
}

}  // namespace quic::wire
