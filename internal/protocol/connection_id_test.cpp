/*
 * Checks connection IDs of up to 20 bytes and the arbitrary-length kind: texts, equality, hashing,
 * parsing and random generation. The reading cases fix both the error returned and how far the
 * reader moves. Generation is random, so its cases check lengths, that two draws differ, and
 * coverage over many draws.
 */
#include "internal/protocol/connection_id.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>
#include <vector>

namespace quic::protocol {
namespace {

TEST(ConnectionID, TextsAndEquality) {
  EXPECT_EQ(ConnectionID().String(), "(empty)");
  std::vector<uint8_t> b(20, 0xab);
  ConnectionID c = ParseConnectionID(b);
  EXPECT_EQ(c.Len(), 20);
  std::string want;
  for (int i = 0; i < 20; i++)
    want += "ab";
  EXPECT_EQ(c.String(), want);
  std::vector<uint8_t> shortB{1, 2, 3};
  EXPECT_EQ(ParseConnectionID(shortB).String(), "010203");
  EXPECT_EQ(ParseConnectionID(shortB), ParseConnectionID(shortB));
  std::vector<uint8_t> longer{1, 2, 3, 0};
  // The two inputs differ only in a trailing zero byte, so equality has to take the length into
  // account.
  EXPECT_NE(ParseConnectionID(shortB), ParseConnectionID(longer));
  std::unordered_set<ConnectionID> set{ParseConnectionID(shortB), ParseConnectionID(longer)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ConnectionIDDeathTest, ParseTooLong) {
  std::vector<uint8_t> b(21, 1);
  // 21 bytes is one over the longest accepted length. Parsing ends the process here, while
  // ReadConnectionID returns an error for the same length.
  EXPECT_DEATH(ParseConnectionID(b), "invalid conn id length");
}

TEST(ConnectionID, Read) {
  std::vector<uint8_t> data{1, 2, 3, 4, 5};
  struct Case {
    int length;
    Error err;
    size_t consumed;
  };
  // Length 21 exceeds both the five bytes available and the limit. Expecting the length error
  // rather than ErrEOF means the limit takes precedence.
  const Case cases[] = {
      {0, Error(), 0},
      {4, Error(), 4},
      {5, Error(), 5},
      {6, ErrEOF, 0},  // a partial ID counts as the end of the data
      {21, ErrInvalidConnectionIDLen, 0},
  };
  for (const auto& c : cases) {
    // A fresh reader for each case makes Pos() count from 0, so a failed read must show that
    // nothing was consumed.
    platform::base::Reader r(data);
    auto id = ReadConnectionID(r, c.length);
    EXPECT_TRUE(id.error() == c.err) << c.length << ": " << id.error().message();
    EXPECT_EQ(r.Pos(), c.consumed) << c.length;
    if (id.ok()) {
      EXPECT_EQ(id->Len(), c.length);
    }
  }
  EXPECT_EQ(ErrInvalidConnectionIDLen.message(), "invalid Connection ID length");
}

TEST(ConnectionID, Generate) {
  DefaultConnectionIDGenerator g{8};
  auto a = g.GenerateConnectionID();
  auto b = g.GenerateConnectionID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Len(), 8);
  EXPECT_EQ(g.ConnectionIDLen(), 8);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(GenerateConnectionID(0)->Len(), 0);
}

// Lengths stay within 8 to 20 and, over many draws, take every value of the range.
TEST(ConnectionID, ForInitialCoversEightToTwenty) {
  std::set<int> lengths;
  for (int i = 0; i < 2000; i++) {
    auto id = GenerateConnectionIDForInitial();
    ASSERT_TRUE(id.ok());
    ASSERT_GE(id->Len(), 8);
    ASSERT_LE(id->Len(), 20);
    lengths.insert(id->Len());
  }
  // 8 to 20 inclusive is 13 values. With even draws, 2000 rounds would miss a given one with a
  // chance of (12/13)^2000, which is negligible.
  EXPECT_EQ(lengths.size(), 13u);
}

TEST(ArbitraryLenConnectionID, Texts) {
  std::vector<uint8_t> b(255, 0xff);
  ArbitraryLenConnectionID c(b);
  EXPECT_EQ(c.Len(), 255);
  EXPECT_EQ(c.String().size(), 510u);
  EXPECT_EQ(ArbitraryLenConnectionID().String(), "(empty)");
}

}  // namespace
}  // namespace quic::protocol
