#include "core/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zilk::core {
namespace registry_test {
namespace {

using Entries = std::vector<std::pair<MetricId, std::string>>;

MetricId id(uint16_t v) { return MetricId{v}; }

TEST(MetricRegistry, IdsAreDenseAndStable) {
  MetricRegistry reg;
  EXPECT_EQ(reg.register_metric("loss"), id(0));
  EXPECT_EQ(reg.register_metric("lr"), id(1));
  // A known name returns its first id and adds no entry, as the list of names below confirms.
  EXPECT_EQ(reg.register_metric("loss"), id(0));
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"loss", "lr"}));
  ASSERT_NE(reg.name_of(id(1)), nullptr);
  EXPECT_EQ(*reg.name_of(id(1)), "lr");
  EXPECT_EQ(reg.name_of(id(2)), nullptr);
  EXPECT_EQ(reg.find("lr"), id(1));
  EXPECT_EQ(reg.find("LR"), std::nullopt);
}

TEST(MetricRegistry, NamesAreExactByteStrings) {
  MetricRegistry reg;
  const std::vector<std::string> names = {"", "loss", "Loss", " loss", "loss ",
                                          std::string("lo\0ss", 5), "l\xc3\xb6ss"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reg.try_register(names[i]), id(static_cast<uint16_t>(i)));
  }
  // Looking everything up after the last registration shows that later names did not displace
  // earlier ones.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(reg.find(names[i]), id(uint16_t(i)));
}

TEST(MetricRegistry, EntriesFrom) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    size_t start;
    Entries want;
  };
  const Case cases[] = {
      {"empty registry", {}, 0, {}},
      {"start beyond the end", {"a", "b", "c"}, 5, {}},
      {"start at the end", {"a", "b", "c"}, 3, {}},
      {"everything", {"a", "b"}, 0, {{id(0), "a"}, {id(1), "b"}}},
      {"tail", {"a", "b", "c"}, 2, {{id(2), "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MetricRegistry reg;
    for (const auto& n : c.names) reg.register_metric(n);
    EXPECT_EQ(reg.entries_from(c.start), c.want);
  }
}

TEST(MetricRegistry, AnnouncementPatternYieldsExactlyTheNewNames) {
  MetricRegistry reg;
  reg.register_metric("loss");
  reg.register_metric("lr");
  // Ids are dense, so the size before registering is also the next id, here 2. Repeating "loss"
  // later adds nothing to the tail.
  size_t n = reg.size();
  reg.register_metric("a");
  reg.register_metric("b");
  reg.register_metric("loss");
  EXPECT_EQ(reg.entries_from(n), (Entries{{id(2), "a"}, {id(3), "b"}}));
}

class FullRegistry : public ::testing::Test {
 protected:
  static void fill(MetricRegistry& reg) {
    // In an empty registry "m" plus i receives id i, up to 65535, the largest value a uint16_t
    // holds.
    for (size_t i = 0; i < kMaxMetrics; ++i) reg.register_metric("m" + std::to_string(i));
  }
};

TEST_F(FullRegistry, KnownNamesStillResolveNewNamesAreRefused) {
  MetricRegistry reg;
  fill(reg);
  ASSERT_EQ(reg.size(), kMaxMetrics);
  EXPECT_EQ(reg.try_register("m0"), id(0));
  EXPECT_EQ(reg.try_register("m65535"), id(65535));
  EXPECT_EQ(reg.register_metric("m65535"), id(65535));
  // A full registry makes try_register return nullopt and leaves the size alone, while
  // register_metric ends the process for a new name.
  EXPECT_EQ(reg.try_register("new"), std::nullopt);
  EXPECT_EQ(reg.size(), kMaxMetrics);
  EXPECT_EQ(reg.find("new"), std::nullopt);
}

TEST_F(FullRegistry, RegisteringOneMoreNameIsFatal) {
  // This style runs the death test in a freshly executed copy of the program, and must be set
  // before EXPECT_DEATH.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Filled inside the statement so that only the child process pays for it.
  EXPECT_DEATH(
      {
        MetricRegistry reg;
        fill(reg);
        reg.register_metric("one too many");
      },
      "metric registry exceeded MAX_METRICS \\(65 536 distinct metrics\\)");
}

}  // namespace
}  // namespace registry_test
}  // namespace zilk::core
