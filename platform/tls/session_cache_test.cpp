/*
 * Tests the LRU cache through its public factory: eviction order, removal by a null state and the
 * default capacity. Each stored state carries a single tag byte, so a lookup shows which Put it
 * came from. The expected evictions depend on the exact order of calls, since a Get also changes
 * which entry is oldest.
 */
#include "platform/tls/session_cache.h"

#include <gtest/gtest.h>

namespace platform::tls {
namespace {

std::shared_ptr<const ClientSessionState> state(uint8_t tag) {
  return std::make_shared<ClientSessionState>(std::vector<uint8_t>{tag}, std::vector<uint8_t>{},
                                              false);
}

// Gives 0 for a missing state, so tests use tags from 1 up.
uint8_t tagOf(const std::shared_ptr<const ClientSessionState>& s) {
  return s ? s->EngineSession()[0] : 0;
}

TEST(LRUClientSessionCache, EvictsLeastRecentlyUsed) {
  auto c = NewLRUClientSessionCache(2);
  c->Put("a", state(1));
  c->Put("b", state(2));
  EXPECT_EQ(tagOf(c->Get("a")), 1);  // a is now the most recent
  c->Put("c", state(3));             // evicts b
  EXPECT_EQ(c->Get("b"), nullptr);
  EXPECT_EQ(tagOf(c->Get("a")), 1);
  EXPECT_EQ(tagOf(c->Get("c")), 3);
  c->Put("a", state(4));  // replaces, and counts as use
  c->Put("d", state(5));  // evicts c
  EXPECT_EQ(c->Get("c"), nullptr);
  EXPECT_EQ(tagOf(c->Get("a")), 4);
  EXPECT_EQ(tagOf(c->Get("d")), 5);
}

TEST(LRUClientSessionCache, NullStateRemoves) {
  auto c = NewLRUClientSessionCache(1);
  c->Put("a", state(1));
  c->Put("a", nullptr);
  EXPECT_EQ(c->Get("a"), nullptr);
  c->Put("b", nullptr);  // removing a missing key is harmless
  c->Put("b", state(2));
  EXPECT_EQ(tagOf(c->Get("b")), 2);
}

// 65 keys meet 64 slots, so storing "64" evicts "0". Tags are i + 1, hence 2 for key "1" and 65
// for key "64".
TEST(LRUClientSessionCache, ZeroCapacityMeans64) {
  auto c = NewLRUClientSessionCache(0);
  for (int i = 0; i < 65; i++)
    c->Put(std::to_string(i), state(uint8_t(i + 1)));
  EXPECT_EQ(c->Get("0"), nullptr);
  EXPECT_EQ(tagOf(c->Get("1")), 2);
  EXPECT_EQ(tagOf(c->Get("64")), 65);
}

}  // namespace
}  // namespace platform::tls
