#include "quic/flat_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace quic {
namespace {

// Few distinct homes, so that probe runs are long, cross the end of the table and overlap:
// the cases in which backward-shift deletion can lose a key.
struct clusteringHash {
  size_t operator()(uint64_t k) const { return size_t((k % 5) * 0x9e3779b97f4a7c15ull >> 3); }
};
struct spreadingHash {
  size_t operator()(uint64_t k) const { return size_t(k * 0x9e3779b97f4a7c15ull); }
};

template <class Hash>
void checkAgainstModel(uint64_t keySpace, int ops) {
  flatMap<uint64_t, std::shared_ptr<int>, Hash> m;
  std::map<uint64_t, int> model;
  std::mt19937_64 rng(42);
  for (int n = 0; n < ops; n++) {
    const uint64_t k = rng() % keySpace;
    switch (rng() % 3) {
      case 0: {
        auto [v, inserted] = m.tryEmplace(k, std::make_shared<int>(n));
        auto [it, modelInserted] = model.try_emplace(k, n);
        ASSERT_EQ(inserted, modelInserted);
        ASSERT_EQ(**v, it->second);
        break;
      }
      case 1: {
        auto got = m.erase(k);
        auto it = model.find(k);
        ASSERT_EQ(got.has_value(), it != model.end());
        if (got) {
          ASSERT_EQ(**got, it->second);
          model.erase(it);
        }
        break;
      }
      default: {
        auto* v = m.find(k);
        auto it = model.find(k);
        ASSERT_EQ(v != nullptr, it != model.end());
        if (v) {
          ASSERT_EQ(**v, it->second);
        }
      }
    }
    ASSERT_EQ(m.size(), model.size());
  }
  // Every key of the model is still reachable, and nothing else is there.
  size_t seen = 0;
  m.forEach([&](uint64_t k, const std::shared_ptr<int>& v) {
    seen++;
    ASSERT_TRUE(model.contains(k));
    ASSERT_EQ(*v, model[k]);
  });
  EXPECT_EQ(seen, model.size());
  for (const auto& [k, v] : model)
    EXPECT_TRUE(m.contains(k));
}

TEST(FlatMap, MatchesAModelUnderRandomOperations) {
  checkAgainstModel<clusteringHash>(64, 20000);
  checkAgainstModel<spreadingHash>(5000, 50000);
}

TEST(FlatMap, ErasedValuesAreReleased) {
  flatMap<uint64_t, std::shared_ptr<int>, spreadingHash> m;
  auto v = std::make_shared<int>(1);
  m.tryEmplace(7, std::shared_ptr(v));
  EXPECT_EQ(v.use_count(), 2);
  EXPECT_TRUE(m.erase(7));
  EXPECT_EQ(v.use_count(), 1);
  EXPECT_FALSE(m.erase(7));
  EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace quic
