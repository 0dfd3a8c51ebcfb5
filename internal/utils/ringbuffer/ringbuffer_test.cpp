#include "internal/utils/ringbuffer/ringbuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quic::utils::ringbuffer {
namespace {

TEST(RingBuffer, GrowsByDoublingAndKeepsOrderAcrossWrapAround) {
  RingBuffer<int64_t> r;
  EXPECT_TRUE(r.Empty());
  std::vector<size_t> caps;
  for (int64_t v = 1; v <= 5; v++) {
    r.PushBack(v);
    caps.push_back(r.Cap());
  }
  EXPECT_EQ(caps, (std::vector<size_t>{1, 2, 4, 4, 8}));
  EXPECT_EQ(r.Len(), 5u);

  for (int64_t want = 1; want <= 3; want++)
    EXPECT_EQ(r.PopFront(), want);
  // 4, 5 at positions 3 and 4; six more wrap around the end and fill the ring, then one more
  // grows it with the wrapped part copied in order.
  for (int64_t v = 6; v <= 11; v++)
    r.PushBack(v);
  EXPECT_EQ(r.Len(), 8u);
  EXPECT_EQ(r.Cap(), 8u);
  r.PushBack(12);
  EXPECT_EQ(r.Cap(), 16u);

  std::vector<int64_t> out;
  while (!r.Empty())
    out.push_back(r.PopFront());
  EXPECT_EQ(out, (std::vector<int64_t>{4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(r.Len(), 0u);
}

TEST(RingBuffer, LenWhenFullAndAfterClear) {
  RingBuffer<int> r;
  for (int v = 0; v < 4; v++)
    r.PushBack(v);
  EXPECT_EQ(r.Len(), 4u);  // full: head == tail
  EXPECT_FALSE(r.Empty());
  r.PopFront();
  r.PushBack(4);  // wraps: tail before head
  EXPECT_EQ(r.Len(), 4u);
  r.PopFront();
  EXPECT_EQ(r.Len(), 3u);
  r.Clear();
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_EQ(r.Cap(), 4u);  // storage stays
  r.PushBack(9);
  EXPECT_EQ(r.PopFront(), 9);
}

TEST(RingBufferDeathTest, PopFromEmptyIsFatal) {
  RingBuffer<int> r;
  EXPECT_DEATH(r.PopFront(), "ringbuffer: pop from an empty queue");
  r.PushBack(1);
  r.PopFront();
  EXPECT_DEATH(r.PopFront(), "ringbuffer: pop from an empty queue");
}

}  // namespace
}  // namespace quic::utils::ringbuffer
