#include "engine/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zilk::engine {
namespace {

using core::Event;
using core::MetricId;
using core::MetricsBatch;
using core::Phase;

// A stream of batches, some of one shape again and again, with names that
// change between them: the builder that remembers a batch's layout gives
// each row exactly as the plain rule does.
TEST(RowBuilder, RowsAreThoseOfThePlainRule) {
  std::vector<std::string> names = {"loss", "lr", "acc", "loss"};  // ids 0 and 3 share a name
  std::vector<bool> named = {true, true, true, true};
  uint64_t version = 0;
  auto name_of = [&](MetricId id) -> const std::string* {
    return id.value < names.size() && named[id.value] ? &names[id.value] : nullptr;
  };
  using Values = std::vector<std::pair<MetricId, double>>;
  const Values usual = {{MetricId{1}, 0.1}, {MetricId{0}, 2.0}, {MetricId{2}, 0.5}};
  struct Step {
    const char* label;
    Values values;
    void (*change)(std::vector<std::string>&, std::vector<bool>&);  // before the step, when set
  };
  const Step steps[] = {
      {"first batch", usual, nullptr},
      {"same shape again", {{MetricId{1}, 0.2}, {MetricId{0}, 1.5}, {MetricId{2}, 0.6}}, nullptr},
      {"a name changes under the same ids", usual, [](auto& n, auto&) { n[1] = "zz_lr"; }},
      {"same shape after the change", {{MetricId{1}, 0.3}, {MetricId{0}, 1.4}, {MetricId{2}, 0.7}}, nullptr},
      {"an id loses its name", usual, [](auto&, auto& d) { d[2] = false; }},
      {"two ids of one name: the later value", {{MetricId{3}, 9.0}, {MetricId{0}, 1.0}, {MetricId{1}, 0.3}}, nullptr},
      {"one id twice", {{MetricId{1}, 0.3}, {MetricId{1}, 0.4}}, nullptr},
      {"same ids, other order", {{MetricId{0}, 1.0}, {MetricId{1}, 0.3}, {MetricId{3}, 9.0}}, nullptr},
      {"unknown ids only", {{MetricId{7}, 1.0}}, nullptr},
      {"back to the usual shape", usual, nullptr},
  };
  RowBuilder builder;
  uint64_t step = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    if (s.change) {
      s.change(names, named);
      ++version;
    }
    const Event e = MetricsBatch{step++, 2, Phase::Eval, s.values};
    EXPECT_EQ(builder.row(e, name_of, version), metric_row(e, name_of));
  }
  const Event single = core::Metric{MetricId{0}, 4.0, 11, 0, Phase::Train};
  EXPECT_EQ(builder.row(single, name_of, version), metric_row(single, name_of));
  EXPECT_EQ(metric_row(single, name_of).values, (core::MetricValues{{"loss", 4.0}}));
}

}  // namespace
}  // namespace zilk::engine
