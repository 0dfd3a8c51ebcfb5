#include "internal/utils/linkedlist/linkedlist.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

namespace quic::utils::linkedlist {
namespace {

// The values front to back, checked against the back-to-front walk.
template <class T>
std::vector<T> forward(const List<T>& l) {
  std::vector<T> out, rev;
  for (auto* e = l.Front(); e != nullptr; e = e->Next())
    out.push_back(e->Value);
  for (auto* e = l.Back(); e != nullptr; e = e->Prev())
    rev.insert(rev.begin(), e->Value);
  EXPECT_EQ(out, rev) << "Next and Prev links disagree";
  EXPECT_EQ(out.size(), l.Len());
  return out;
}

using Ints = std::vector<int>;

TEST(List, ZeroListIsUsable) {
  List<int> l;
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), nullptr);
  EXPECT_EQ(l.Back(), nullptr);
  auto* e = l.PushFront(1);
  EXPECT_EQ(l.Front(), e);
  EXPECT_EQ(l.Back(), e);
  EXPECT_EQ(e->Next(), nullptr);
  EXPECT_EQ(e->Prev(), nullptr);
}

TEST(List, InsertAndRemoveKeepOrderBothWays) {
  for (bool pooled : {false, true}) {
    List<int> l = pooled ? List<int>::NewWithPool(NewPool<int>()) : List<int>();
    auto* three = l.PushBack(3);
    l.PushFront(1);
    auto* five = l.PushBack(5);
    l.InsertAfter(4, three);
    auto* two = l.InsertBefore(2, three);
    EXPECT_EQ(forward(l), (Ints{1, 2, 3, 4, 5}));

    EXPECT_EQ(l.Remove(three), 3);
    EXPECT_EQ(l.Remove(five), 5);
    EXPECT_EQ(forward(l), (Ints{1, 2, 4}));
    EXPECT_EQ(l.Len(), 3u);
    EXPECT_EQ(l.Back()->Prev(), two);
  }
}

TEST(List, ElementsOfAnotherListAreLeftAlone) {
  List<int> a, b;
  auto* ea = a.PushBack(7);
  b.PushBack(8);
  EXPECT_EQ(b.Remove(ea), 7);  // the value, nothing removed
  EXPECT_EQ(a.Len(), 1u);
  EXPECT_EQ(b.InsertAfter(9, ea), nullptr);
  EXPECT_EQ(b.InsertBefore(9, ea), nullptr);
  EXPECT_EQ(forward(a), (Ints{7}));
  EXPECT_EQ(forward(b), (Ints{8}));
}

TEST(List, PoolRecyclesElements) {
  auto pool = NewPool<int>();
  auto l = List<int>::NewWithPool(pool);
  auto* first = l.PushBack(1);
  l.Remove(first);
  EXPECT_EQ(pool->Len(), 1u);
  // The freed element comes back, from this list or any other of the pool.
  auto other = List<int>::NewWithPool(pool);
  EXPECT_EQ(other.PushBack(2), first);
  EXPECT_EQ(pool->Len(), 0u);
  EXPECT_EQ(first->Value, 2);
  // A destroyed list hands its elements back.
  {
    auto tmp = List<int>::NewWithPool(pool);
    for (int i = 0; i < 5; i++)
      tmp.PushBack(i);
  }
  EXPECT_EQ(pool->Len(), 5u);
}

TEST(List, PoolKeepsAtMostItsBound) {
  auto pool = NewPool<int>(2);
  {
    auto l = List<int>::NewWithPool(pool);
    for (int i = 0; i < 10; i++)
      l.PushBack(i);
  }
  EXPECT_EQ(pool->Len(), 2u);
}

TEST(List, MoveRelinksElements) {
  auto pool = NewPool<int>();
  auto a = List<int>::NewWithPool(pool);
  a.PushBack(1);
  a.PushBack(2);
  List<int> b = std::move(a);
  EXPECT_EQ(a.Len(), 0u);
  EXPECT_EQ(forward(b), (Ints{1, 2}));
  b.Remove(b.Front());  // the element now belongs to b
  EXPECT_EQ(forward(b), (Ints{2}));
  a.PushBack(3);  // the moved-from list is empty, usable, and still pooled
  EXPECT_EQ(pool->Len(), 0u);
  EXPECT_EQ(forward(a), (Ints{3}));
  b = std::move(a);
  EXPECT_EQ(forward(b), (Ints{3}));
  EXPECT_EQ(pool->Len(), 1u);  // b's old element, released by the assignment
}

TEST(List, SharedPoolAcrossThreads) {
  auto pool = NewPool<int>(64);
  constexpr int kThreads = 4, kRounds = 5000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([pool, t] {
        // Values unique to this thread, mirrored in a plain deque: an element handed to two
        // lists at once shows up as a foreign value or a broken order.
        auto l = List<int>::NewWithPool(pool);
        std::deque<int> model;
        for (int i = 0; i < kRounds; i++) {
          int v = (t * kRounds + i) * 2;
          l.PushBack(v);
          model.push_back(v);
          l.PushFront(v + 1);
          model.push_front(v + 1);
          if (i % 3 == 0) {
            ASSERT_EQ(l.Remove(l.Back()), model.back());
            model.pop_back();
          }
          if (l.Len() > 8) {
            ASSERT_EQ(l.Remove(l.Front()), model.front());
            model.pop_front();
          }
        }
        EXPECT_EQ(forward(l), std::vector<int>(model.begin(), model.end()));
      });
    }
  }
  EXPECT_LE(pool->Len(), 64u);
}

}  // namespace
}  // namespace quic::utils::linkedlist
