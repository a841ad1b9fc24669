#include "engine/batch_shapes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace zilk::engine {
namespace batch_shapes_test {
namespace {

using core::MetricId;
using core::MetricsBatch;
using zilk::testing::TempDir;

MetricsBatch batch(std::vector<std::pair<MetricId, double>> values) {
  return MetricsBatch{0, 0, core::Phase::Train, std::move(values)};
}

// Shapes met by turns keep their layouts (one made per shape and names);
// new names make a new one; a batch wider than a laid-out batch has none.
TEST(BatchShapes, AShapeThatComesBackKeepsItsLayout) {
  TempDir tmp;
  auto sink = store::JsonlSink::spawn(tmp.path());
  ASSERT_OK(sink);
  std::vector<std::string> names = {"a", "b", "c"};
  auto name_of = [&](MetricId id) { return id.value < names.size() ? &names[id.value] : nullptr; };
  BatchShapes shapes;
  auto layout = [&](const MetricsBatch& b, uint64_t names_version) {
    (void)shapes.plan(b, name_of, names_version);
    return shapes.layout_for(b, names_version, *sink);
  };
  const MetricsBatch train = batch({{MetricId{0}, 1.0}, {MetricId{1}, 2.0}});
  const MetricsBatch eval = batch({{MetricId{2}, 3.0}});
  const store::RowLayout* t = layout(train, 1);
  const store::RowLayout* e = layout(eval, 1);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(t, e);
  for (int turn = 0; turn < 3; ++turn) {
    EXPECT_EQ(layout(train, 1), t);
    EXPECT_EQ(layout(eval, 1), e);
  }
  EXPECT_EQ(sink->layouts(), 2u);
  names[0] = "z";
  const store::RowLayout* renamed = layout(train, 2);
  EXPECT_NE(renamed, nullptr);
  EXPECT_NE(renamed, t);
  EXPECT_EQ(sink->layouts(), 3u);
  std::vector<std::pair<MetricId, double>> many;
  for (uint16_t i = 0; i <= store::LaidOutBatch::kMaxValues; ++i)
    many.emplace_back(MetricId{static_cast<uint16_t>(i % 3)}, 1.0);
  EXPECT_EQ(layout(batch(many), 2), nullptr);
  EXPECT_EQ(layout(train, 2), renamed);
  ASSERT_OK(sink->finish());
}

// Each detector takes the first value of its metric in the batch; the
// feeds follow a new shape, new detectors and changed settings.
TEST(BatchShapes, FeedsFollowTheShapeAndTheDetectors) {
  std::vector<std::string> names = {"a", "b", "c"};
  auto name_of = [&](MetricId id) { return id.value < names.size() ? &names[id.value] : nullptr; };
  BatchShapes shapes;
  std::vector<MetricId> ids = {MetricId{1}, MetricId{2}, MetricId{0}};
  std::vector<bool> on = {true, true, true};
  auto feeds = [&](const MetricsBatch& b) {
    (void)shapes.plan(b, name_of, 1);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const BatchShapes::Feed& f : shapes.feeds(b, ids, on)) out.emplace_back(f.detector, f.at);
    return out;
  };
  using Feeds = std::vector<std::pair<uint32_t, uint32_t>>;
  const MetricsBatch b = batch({{MetricId{0}, 1.0}, {MetricId{1}, 2.0}, {MetricId{1}, 3.0}});
  EXPECT_EQ(feeds(b), (Feeds{{0, 1}, {2, 0}}));
  on[0] = false;
  shapes.detectors_changed();
  EXPECT_EQ(feeds(b), (Feeds{{2, 0}}));
  ids.push_back(MetricId{1});
  on.push_back(true);
  EXPECT_EQ(feeds(b), (Feeds{{2, 0}, {3, 1}}));
  EXPECT_EQ(feeds(batch({{MetricId{2}, 1.0}, {MetricId{1}, 2.0}})), (Feeds{{1, 0}, {3, 1}}));
}

}  // namespace
}  // namespace batch_shapes_test
}  // namespace zilk::engine
