#include "platform/tls/ticket_store.h"

#include <gtest/gtest.h>

namespace platform::tls {
namespace {

std::vector<uint8_t> id(uint8_t b) { return {b, b, b}; }

TEST(TicketStore, EvictsOldestFirst) {
  ticketStore s(2);
  s.Put(id(1), {{0x01}, true});
  s.Put(id(2), {{0x02}, false});
  s.Put(id(1), {{0x11}, false});  // replacing keeps the age
  ASSERT_TRUE(s.Get(id(1)));
  EXPECT_EQ(s.Get(id(1))->data, std::vector<uint8_t>{0x11});
  EXPECT_FALSE(s.Get(id(1))->earlyData);
  s.Put(id(3), {{0x03}, true});  // evicts 1, the oldest
  EXPECT_FALSE(s.Get(id(1)));
  EXPECT_TRUE(s.Get(id(2)));
  ASSERT_TRUE(s.Get(id(3)));
  EXPECT_TRUE(s.Get(id(3))->earlyData);
  EXPECT_EQ(s.Len(), 2u);
  // A lookup does not consume: a ticket may be presented more than once.
  EXPECT_TRUE(s.Get(id(3)));
  EXPECT_FALSE(s.Get(std::vector<uint8_t>{}));
}

}  // namespace
}  // namespace platform::tls
