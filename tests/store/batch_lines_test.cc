#include "store/batch_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json_numbers.h"

namespace zilk::store {
namespace batch_lines_test {
namespace {

using namespace zilk::core;

// The cache writes exactly the general form, first and when it hits.
TEST(NumberCache, WritesTheGeneralFormWhetherItHitsOrNot) {
  const std::vector<double> values = zilk::testing::hard_doubles();
  NumberCache cache;
  char buf[kMaxJsonNumber];
  for (int pass = 0; pass < 2; ++pass) {  // the second pass hits the cache
    for (double v : values) {
      ASSERT_EQ(std::string(buf, cache.write(buf, v)), zilk::testing::reference_json_number(v)) << std::hexfloat << v;
      ASSERT_EQ(std::string(buf, cache.write(buf, -v)), zilk::testing::reference_json_number(-v)) << std::hexfloat << v;
    }
  }
}

// The writer's cached forms of every event kind and of rows with names
// that need escaping are the plain forms, appended after what is there.
TEST(CachedLines, AreThePlainLines) {
  const Uuid id = *Uuid::parse("2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50");
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Event> events = {
      Metric{MetricId{0}, 2.5, 10, 0, Phase::Train},
      Metric{MetricId{1}, std::nan(""), 2, 0, Phase::Train},
      MetricsBatch{3, 1, Phase::Eval, {{MetricId{0}, 0.5}, {MetricId{1}, 0.001}, {MetricId{0}, -inf}}},
      MetricsBatch{4, 0, Phase::Warmup, {}},
      PhaseChange{Phase::Eval},
      Checkpoint{"ckpt/\"a\".pt", 100},
      ConfigPatch{JsonValue::object_sorted({{"z", 1}, {"a", -2.5}})},
      Alert{{Severity::Warning, "Loss spiked", 7}},
      RunStarted{{id, "p", JsonValue(), 1.5}},
      MetricsRegistered{{{MetricId{0}, "loss"}, {MetricId{1}, "l\nr"}}},
      RunFinished{12.5, FinishReason::Completed},
  };
  NumberCache cache;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Event& e : events) {
      std::string cached = "prefix";
      append_json(cached, e, cache);
      EXPECT_EQ(cached, "prefix" + to_json(e));
    }
  }
  MetricRecord r{7, 2, Phase::Warmup, {}};
  for (const char* name : {"plain", "q\"uote", "back\\slash", "new\nline", "tab\t", "\x01ctl\x1f", "caf\xc3\xa9", ""})
    r.values[name] = 0.1 * static_cast<double>(r.values.size());
  r.values["inf"] = inf;
  std::string cached;
  append_json(cached, r, cache);
  EXPECT_EQ(cached, to_json(r));
}

}  // namespace
}  // namespace batch_lines_test
}  // namespace zilk::store
