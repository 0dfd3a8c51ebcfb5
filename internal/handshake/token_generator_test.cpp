/*
 * Issues tokens, decodes them again and checks what comes back, then feeds the decoder damaged,
 * foreign and malformed input. Most tests use a real protector and a clock that stands still
 * unless the test moves it, so times can be compared exactly. The last test swaps in a protector
 * that passes bytes through, because under the real one a malformed record would fail
 * authentication before it reached the DER decoder.
 */
#include "internal/handshake/token_generator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/testutil.h"
#include "platform/der/der.h"

namespace quic::handshake {
namespace {

using platform::base::Hex;
using platform::crypto::testing::FromHex;
using namespace std::chrono_literals;

// An IPv4 or IPv6 socket address from its text and a port.
sockaddr_storage addr(const char* ip, uint16_t port) {
  // Storage large enough for either address type, zeroed so that fields not set below are 0.
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, ip, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
  } else {
    // ADD_FAILURE is used because the ASSERT macros cannot be used in a function that returns a
    // value. The test goes on with family 0.
    ADD_FAILURE() << "bad address " << ip;
  }
  return ss;
}
// The result refers to ss itself; a temporary passed in lives until the end of the calling
// statement, which is long enough for the calls below.
const sockaddr& sa(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr&>(ss); }

// A generator with a fixed clock that the test moves.
struct Fixture {
  // The digits below the second are not zero, so a timestamp rounded on its way through the record
  // would fail the comparison.
  WallTime now = WallTime(1700000000123456789ns);
  // The clock captures this, so a Fixture must stay where it was built; moved elsewhere, its
  // generator would still read the old object's now.
  TokenGenerator gen = std::move(NewTokenGenerator(nullptr, [this] { return now; }).value());
};

TEST(TokenGenerator, RetryTokenRoundTrip) {
  Fixture f;
  const auto client = addr("192.0.2.7", 4433);
  struct Case {
    const char* name;
    std::vector<uint8_t> odcid, rscid;
  };
  // Zero and 20 bytes are the shortest and longest connection IDs that a token can carry.
  const Case cases[] = {
      {"usual IDs", FromHex("8394c8f03e515708"), FromHex("f067a5502a4262b5")},
      {"zero-length IDs", {}, {}},
      {"20-byte IDs", std::vector<uint8_t>(20, 0xab), std::vector<uint8_t>(20, 0xcd)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tok = f.gen.NewRetryToken(sa(client), protocol::ParseConnectionID(c.odcid),
                                   protocol::ParseConnectionID(c.rscid));
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    auto t = f.gen.DecodeToken(*tok);
    ASSERT_TRUE(t.ok()) << t.error().message();
    ASSERT_TRUE(t->has_value());
    const Token& token = **t;
    EXPECT_TRUE(token.IsRetryToken);
    EXPECT_EQ(token.SentTime, f.now);
    EXPECT_EQ(Hex(token.OriginalDestConnectionID.Bytes()), Hex(c.odcid));
    EXPECT_EQ(Hex(token.RetrySrcConnectionID.Bytes()), Hex(c.rscid));
    EXPECT_TRUE(token.ValidateRemoteAddr(sa(client)));
  }
}

TEST(TokenGenerator, NewTokenRoundTrip) {
  Fixture f;
  const auto client = addr("2001:db8::1", 443);
  auto tok = f.gen.NewToken(sa(client));
  ASSERT_TRUE(tok.ok());
  f.now += 25h;  // decoding does not judge age: SentTime is what the server compares
  auto t = f.gen.DecodeToken(*tok);
  ASSERT_TRUE(t.ok() && t->has_value());
  const Token& token = **t;
  EXPECT_FALSE(token.IsRetryToken);
  EXPECT_EQ(f.now - token.SentTime, 25h);
  EXPECT_EQ(token.OriginalDestConnectionID.Len(), 0);
  EXPECT_EQ(token.RetrySrcConnectionID.Len(), 0);
  // The IP prefix 00 is followed by all 16 address bytes, which makes 34 hex digits; the port 443
  // does not appear.
  EXPECT_EQ(Hex(token.encodedRemoteAddr), "0020010db8000000000000000000000001");
}

TEST(TokenGenerator, RemoteAddressValidation) {
  Fixture f;
  struct Case {
    const char *issuedTo, *presentedFrom;
    uint16_t port;
    bool valid;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", 4433, true},
      {"192.0.2.7", "192.0.2.7", 9999, true},  // the port does not matter
      {"192.0.2.7", "192.0.2.8", 4433, false},
      {"192.0.2.7", "::ffff:192.0.2.7", 4433, true},  // the same client through a dual-stack socket
      {"2001:db8::1", "2001:db8::1", 1, true},
      {"2001:db8::1", "2001:db8::2", 1, false},
      {"2001:db8::1", "192.0.2.7", 1, false},
  };
  for (const auto& c : cases) {
    // Issued with port 4433 in every case, so the row with 9999 differs from the first in the port
    // alone.
    auto tok = f.gen.NewToken(sa(addr(c.issuedTo, 4433)));
    ASSERT_TRUE(tok.ok());
    auto t = f.gen.DecodeToken(*tok);
    ASSERT_TRUE(t.ok() && t->has_value());
    EXPECT_EQ((*t)->ValidateRemoteAddr(sa(addr(c.presentedFrom, c.port))), c.valid)
        << c.issuedTo << " from " << c.presentedFrom << ":" << c.port;
  }
  // A bare sockaddr is enough because the fallback reads only the family. AF_UNIX is 1, which
  // gives the prefix 01 and the text "family 1".
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(Hex(encodeRemoteAddr(other)),
            "01" + Hex(std::vector<uint8_t>{'f', 'a', 'm', 'i', 'l', 'y', ' ', '1'}));
}

TEST(TokenGenerator, EmptyTokenIsNoToken) {
  Fixture f;
  auto t = f.gen.DecodeToken({});
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->has_value());
}

TEST(TokenGenerator, RefusesForeignAndDamagedTokens) {
  Fixture f, other;
  auto tok = f.gen.NewRetryToken(sa(addr("192.0.2.7", 1)), protocol::ConnectionID(),
                                 protocol::ConnectionID());
  ASSERT_TRUE(tok.ok());
  const std::vector<uint8_t> good = *tok;
  // Nonce, a 26-byte record (IPv4 address, no connection IDs), tag.
  EXPECT_EQ(good.size(), 32u + 26u + 16u);

  struct Case {
    const char* name;
    std::vector<uint8_t> token;
    const TokenGenerator* gen;
    const char* error;  // exact text, or null for an authentication failure
  };
  // Flips one bit in a copy, so good stays intact for the other cases.
  auto flipped = [&](size_t i) {
    auto t = good;
    t[i] ^= 0x01;
    return t;
  };
  // 32 bytes pass the length check but hold only a nonce, and 47 leave 15 bytes where a tag needs
  // 16. In the 74-byte token, index 40 lies in the record (32 to 57) and the last index, 73, in
  // the tag.
  const Case cases[] = {
      {"31 bytes", std::vector<uint8_t>(31, 1), &f.gen, "token too short: 31"},
      {"32 bytes", std::vector<uint8_t>(32, 1), &f.gen, nullptr},
      {"47 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 47), &f.gen, nullptr},
      {"last byte cut", std::vector<uint8_t>(good.begin(), good.end() - 1), &f.gen, nullptr},
      {"byte appended",
       [&] {
         auto t = good;
         t.push_back(0);
         return t;
       }(),
       &f.gen, nullptr},
      {"nonce altered", flipped(0), &f.gen, nullptr},
      {"record altered", flipped(40), &f.gen, nullptr},
      {"tag altered", flipped(good.size() - 1), &f.gen, nullptr},
      {"another server's token", good, &other.gen, nullptr},
  };
  for (const auto& c : cases) {
    auto t = c.gen->DecodeToken(c.token);
    ASSERT_FALSE(t.ok()) << c.name;
    if (c.error) {
      EXPECT_EQ(t.error().message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(Is(t.error(), platform::crypto::ErrAuthenticationFailed))
          << c.name << ": " << t.error().message();
    }
  }
}

TEST(TokenGenerator, FreshNonceForEveryToken) {
  Fixture f;
  auto a = f.gen.NewToken(sa(addr("192.0.2.7", 1)));
  auto b = f.gen.NewToken(sa(addr("192.0.2.7", 1)));
  ASSERT_TRUE(a.ok() && b.ok());
  // Address and clock are the same for both, so the records are identical and only the nonce can
  // make the tokens differ.
  EXPECT_NE(Hex(*a), Hex(*b));
  EXPECT_NE(Hex(std::span(*a).first(32)), Hex(std::span(*b).first(32)));
}

TEST(TokenGenerator, RandomSourceFailures) {
  const Error broken = NewError("no entropy");
  auto failing = [&](std::span<uint8_t>) { return broken; };
  // Creating the generator draws the secret, so the error appears before any token is asked for.
  auto g = NewTokenGenerator(failing);
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(Is(g.error(), broken));

  int calls = 0;  // the secret succeeds, the first token's nonce fails
  auto onceOnly = [&](std::span<uint8_t> b) -> Error {
    // The old value is compared: the first call sees 0 and fills the buffer, the second sees 1 and
    // fails.
    if (calls++ > 0) return broken;
    std::fill(b.begin(), b.end(), 0x11);
    return nullptr;
  };
  auto g2 = NewTokenGenerator(onceOnly);
  ASSERT_TRUE(g2.ok());
  auto tok = g2->NewToken(sa(addr("192.0.2.7", 1)));
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(Is(tok.error(), broken));
}

// A protector that seals nothing, so that records of any shape reach the decoder.
struct plainProtector final : tokenProtector {
  Result<std::vector<uint8_t>> DecodeToken(std::span<const uint8_t> t) const override {
    return std::vector<uint8_t>(t.begin(), t.end());
  }
  Result<std::vector<uint8_t>> NewToken(std::span<const uint8_t> p) const override {
    return std::vector<uint8_t>(p.begin(), p.end());
  }
};

TEST(TokenGenerator, RefusesMalformedRecords) {
  TokenGenerator gen(std::make_unique<plainProtector>());
  // Writes the fields in the order that issue uses, with a fixed address and time. The parameters
  // bend one property at a time.
  auto record = [](bool isRetry, std::vector<uint8_t> odcid, int extraFields) {
    platform::der::Encoder e;
    e.BeginSequence();
    e.Boolean(isRetry);
    e.OctetString(FromHex("00c0000207"));
    e.Integer(12345);
    e.OctetString(odcid);
    e.OctetString({});
    for (int i = 0; i < extraFields; i++)
      e.Integer(i);
    e.EndSequence();
    return e.Finish();
  };
  auto good = record(true, FromHex("0102"), 0);
  // The unaltered record has to decode, or the refusals below would prove nothing.
  ASSERT_TRUE(gen.DecodeToken(good).ok());

  auto withRest = good;
  // These bytes lie outside the sequence, whose length does not cover them, so the outer decoder
  // has 3 left over.
  withRest.insert(withRest.end(), {0x05, 0x00, 0x01});
  auto t = gen.DecodeToken(withRest);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "rest when unpacking token: 3");

  // The additional integer is inside the sequence, so the check on the sequence's own remainder
  // refuses it.
  EXPECT_FALSE(gen.DecodeToken(record(true, FromHex("0102"), 1)).ok()) << "extra field";
  // The retry flag must be true here, because ID lengths are checked for Retry tokens only.
  EXPECT_FALSE(gen.DecodeToken(record(true, std::vector<uint8_t>(21, 1), 0)).ok())
      << "connection ID of 21 bytes";
  // Starts at 1 because empty input counts as no token and succeeds. Each shorter prefix fails,
  // since the sequence's length promises more bytes than are left.
  for (size_t n = 1; n < good.size(); n++) {
    EXPECT_FALSE(gen.DecodeToken(std::span(good).first(n)).ok()) << "record cut to " << n;
  }
  // A sequence of 3 bytes holding the integer 1, where the decoder expects a boolean first.
  EXPECT_FALSE(gen.DecodeToken(FromHex("3003020101")).ok()) << "field of the wrong type";
}

}  // namespace
}  // namespace quic::handshake
