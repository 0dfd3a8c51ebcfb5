/*
 * Packs a client's address, the issue time and two connection IDs into a DER record and has the
 * token protector seal it; decoding runs the same steps backwards. Both kinds of token share the
 * record written by issue, so its field order and the reads in DecodeToken must change together.
 * The address is kept in encoded form and compared byte for byte, never parsed back.
 */
#include "internal/handshake/token_generator.h"

#include <netinet/in.h>

#include <cstring>
#include <string>

#include "platform/crypto/random.h"
#include "platform/der/der.h"

namespace quic::handshake {
namespace {

namespace der = platform::der;

Result<protocol::ConnectionID> connIDFrom(std::span<const uint8_t> b) {
  // Only this server seals tokens, so an over-long ID means a broken token, not a peer's doing;
  // it is still refused rather than trusted.
  if (b.size() > size_t(protocol::MaxConnIDLen)) return protocol::ErrInvalidConnectionIDLen;
  return protocol::ParseConnectionID(b);
}

}  // namespace

std::vector<uint8_t> encodeRemoteAddr(const sockaddr& addr) {
  std::vector<uint8_t> out;
  if (addr.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    const auto* ip = reinterpret_cast<const uint8_t*>(&in.sin_addr);
    out.push_back(tokenPrefixIP);
    out.insert(out.end(), ip, ip + 4);
    return out;
  }
  if (addr.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    const auto* ip = reinterpret_cast<const uint8_t*>(&in6.sin6_addr);
    out.push_back(tokenPrefixIP);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      out.insert(out.end(), ip + 12, ip + 16);
    } else {
      out.insert(out.end(), ip, ip + 16);
    }
    return out;
  }
  std::string text = "family " + std::to_string(addr.sa_family);
  // The different prefix keeps this text from ever equalling an IP encoding.
  out.push_back(tokenPrefixString);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

bool Token::ValidateRemoteAddr(const sockaddr& addr) const {
  return encodeRemoteAddr(addr) == encodedRemoteAddr;
}

WallTime TokenGenerator::SystemClock() {
  // The system clock's tick may be coarser than a nanosecond; the cast gives the exact type that
  // the record stores.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Result<std::vector<uint8_t>> TokenGenerator::issue(bool isRetry, const sockaddr& raddr,
                                                   std::span<const uint8_t> origDestConnID,
                                                   std::span<const uint8_t> retrySrcConnID) const {
  der::Encoder e;
  e.BeginSequence();
  e.Boolean(isRetry);
  e.OctetString(encodeRemoteAddr(raddr));
  e.Integer(now_().time_since_epoch().count());
  e.OctetString(origDestConnID);
  e.OctetString(retrySrcConnID);
  e.EndSequence();
  return tokenProtector_->NewToken(e.Finish());
}

Result<std::vector<uint8_t>> TokenGenerator::NewRetryToken(
    const sockaddr& raddr, const protocol::ConnectionID& origDestConnID,
    const protocol::ConnectionID& retrySrcConnID) const {
  return issue(true, raddr, origDestConnID.Bytes(), retrySrcConnID.Bytes());
}

Result<std::vector<uint8_t>> TokenGenerator::NewToken(const sockaddr& raddr) const {
  // The IDs are written as empty strings rather than left out, so the decoder finds five fields in
  // either kind.
  return issue(false, raddr, {}, {});
}

Result<std::optional<Token>> TokenGenerator::DecodeToken(std::span<const uint8_t> encrypted) const {
  if (encrypted.empty()) return std::optional<Token>();
  // The protector runs before any parsing, so the DER decoder only sees bytes that it accepted.
  auto plaintext = tokenProtector_->DecodeToken(encrypted);
  if (!plaintext.ok()) return plaintext.error();

  der::Decoder d(*plaintext);
  auto seq = d.Sequence();
  if (!seq.ok()) return seq.error();
  auto isRetry = seq->Boolean();
  if (!isRetry.ok()) return isRetry.error();
  auto addr = seq->OctetString();
  if (!addr.ok()) return addr.error();
  auto timestamp = seq->Integer();
  if (!timestamp.ok()) return timestamp.error();
  auto odcid = seq->OctetString();
  if (!odcid.ok()) return odcid.error();
  auto rscid = seq->OctetString();
  if (!rscid.ok()) return rscid.error();
  // This catches extra fields inside the sequence; the next check catches bytes after it.
  if (!seq->Empty()) return Errorf("trailing data in token record: {}", seq->Len());
  if (!d.Empty()) return Errorf("rest when unpacking token: {}", d.Len());

  Token t;
  t.IsRetryToken = *isRetry;
  t.SentTime = WallTime(std::chrono::nanoseconds(*timestamp));
  t.encodedRemoteAddr.assign(addr->begin(), addr->end());
  // For other tokens the two ID fields are read but ignored, and the IDs keep their defaults.
  if (t.IsRetryToken) {
    auto o = connIDFrom(*odcid);
    if (!o.ok()) return o.error();
    auto r = connIDFrom(*rscid);
    if (!r.ok()) return r.error();
    t.OriginalDestConnectionID = *o;
    t.RetrySrcConnectionID = *r;
  }
  return std::optional<Token>(std::move(t));
}

Result<TokenGenerator> NewTokenGenerator(RandomSource rand, TokenGenerator::Clock now) {
  if (!rand) rand = platform::crypto::RandomBytes;
  if (!now) now = TokenGenerator::SystemClock;
  // The secret is drawn here, so a failing random source is reported at creation and not at the
  // first token.
  auto protector = newTokenProtector(std::move(rand));
  if (!protector.ok()) return protector.error();
  return TokenGenerator(std::move(protector).value(), std::move(now));
}

}  // namespace quic::handshake
