#include "core/steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace zilk::core {
namespace steps_test {
namespace {

// Steps in every order a run logs them, checked against a plain set: the
// count, membership, and a cut from a step as a continued run makes it.
TEST(StepSet, CountsDistinctStepsInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<uint64_t> steps;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3, 4}},
      {"repeated", {0, 0, 1, 1, 1, 2}},
      {"an evaluation at its epoch", {0, 1, 2, 3, 0, 4, 5, 1, 6}},
      {"a gap closed from both sides", {0, 1, 5, 6, 3, 2, 4}},
      {"a gap closed from above", {10, 8, 9}},
      {"sparse", {100, 0, 50, 7, 50, 100}},
      {"the extremes", {UINT64_MAX, 0, UINT64_MAX - 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepSet got;
    std::set<uint64_t> want;
    for (uint64_t s : c.steps) {
      got.add(s);
      want.insert(s);
      ASSERT_EQ(got.count(), want.size());
    }
    for (uint64_t s : c.steps) EXPECT_TRUE(got.contains(s));
    for (uint64_t s : want) {
      if (s != UINT64_MAX && !want.count(s + 1)) {
        EXPECT_FALSE(got.contains(s + 1)) << s + 1;
      }
    }
    for (uint64_t cut : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{9}, uint64_t{50}, UINT64_MAX}) {
      SCOPED_TRACE(cut);
      StepSet kept = got;
      kept.cut_from(cut);
      std::set<uint64_t> below(want.begin(), want.lower_bound(cut));
      EXPECT_EQ(kept.count(), below.size());
      for (uint64_t s : want) EXPECT_EQ(kept.contains(s), s < cut) << s;
      // What goes on after the cut counts from there.
      kept.add(cut);
      EXPECT_EQ(kept.count(), below.size() + 1);
    }
  }
}

}  // namespace
}  // namespace steps_test
}  // namespace zilk::core
