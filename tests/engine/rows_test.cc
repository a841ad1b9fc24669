#include "engine/rows.h"
#include "store/batch_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace zilk::engine {
namespace rows_test {
namespace {

using core::Event;
using core::MetricId;
using core::MetricsBatch;
using core::Phase;

// The laid-out form of a batch (values inline, the row's keys written once
// in a layout made from the builder's plan) writes the very lines of the
// batch's event and of its row.
// With a time, both lines end with it.
void expect_laid_out_lines_match(RowBuilder& builder, const Event& untimed, auto& name_of, uint64_t version) {
  for (const std::optional<double> time : {std::optional<double>(), std::optional<double>(1767571200.123456)}) {
  SCOPED_TRACE(time ? "with a time" : "without a time");
  Event e = untimed;
  e.set_time(time);
  const auto& b = *e.get_if<MetricsBatch>();
  std::vector<store::RowLayout::Entry> entries;
  for (const auto& slot : builder.plan(b, name_of, version)) entries.push_back({*slot.name, slot.at});
  std::vector<MetricId> ids;
  for (const auto& pair : b.values) ids.push_back(pair.first);
  const store::RowLayout layout(ids, entries);
  const auto laid_out = store::LaidOutBatch::from(b, layout, e.time());
  ASSERT_TRUE(laid_out);
  Event back(laid_out->to_batch());
  back.set_time(laid_out->time);
  EXPECT_EQ(core::to_json(back), core::to_json(e));  // NaN != NaN
  if (time) {
    EXPECT_TRUE(core::to_json(e).ends_with(",\"time\":1767571200.123456}"));
  }
  store::NumberCache cache;
  const store::BatchLines lines(*laid_out, cache);
  std::string event_line(layout.event_line_room(), '\0');
  event_line.resize(static_cast<size_t>(lines.write_event_line(event_line.data()) - event_line.data()));
  std::string row_line(layout.row_line_room(), '\0');
  row_line.resize(static_cast<size_t>(lines.write_row_line(row_line.data()) - row_line.data()));
  EXPECT_EQ(event_line, core::to_json(e) + "\n");
  EXPECT_EQ(row_line, core::to_json(metric_row(e, name_of)) + "\n");
  // The same with the numbers formatted beforehand, as a producer does for
  // a writer that is behind (with a cache of its own).
  store::FormattedBatch formatted(*laid_out);
  store::NumberCache producer_cache;
  formatted.numbers.format(formatted.batch, producer_cache);
  const store::BatchLines from_formatted(formatted);
  std::string line(std::max(layout.event_line_room(), layout.row_line_room()), '\0');
  EXPECT_EQ(std::string(line.data(), from_formatted.write_event_line(line.data())), event_line);
  EXPECT_EQ(std::string(line.data(), from_formatted.write_row_line(line.data())), row_line);
  }
}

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
    expect_laid_out_lines_match(builder, e, name_of, version);
  }
  const Event single = core::Metric{MetricId{0}, 4.0, 11, 0, Phase::Train};
  EXPECT_EQ(builder.row(single, name_of, version), metric_row(single, name_of));
  EXPECT_EQ(metric_row(single, name_of).values, (core::MetricValues{{"loss", 4.0}}));
}

// Random batches of up to the inline limit: names that need escaping or
// share a name, unnamed ids, every phase, numbers of every written form
// (integers, tiny and huge, -0, NaN and infinities), and the limit's edge.
TEST(LaidOutBatch, WritesTheLinesOfTheEventAndItsRow) {
  const std::vector<std::string> pool = {"loss", "q\"uote", "back\\slash", "new\nline", "\x01ctl", "caf\xc3\xa9",
                                         "",     "lr",       "loss",         "a",          "tokens_per_sec"};
  const double numbers[] = {0.5,  -0.0, 0.0,  1.0,  -3.0,  1e-7, 1.5e300, 4.9e-324, 123456789012345678.0,
                            1e16, 0.1,  -2.5, 1e21, NAN,   INFINITY, -INFINITY, 1.0 / 3.0};
  std::mt19937_64 rng(7);
  std::vector<std::string> names(24);
  std::vector<bool> named(24);
  auto name_of = [&](MetricId id) -> const std::string* {
    return id.value < names.size() && named[id.value] ? &names[id.value] : nullptr;
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    for (size_t i = 0; i < names.size(); ++i) {
      names[i] = pool[rng() % pool.size()];
      named[i] = rng() % 5 != 0;
    }
    MetricsBatch b{rng() % 3 == 0 ? UINT64_MAX - rng() % 2 : rng() % 100000, static_cast<uint32_t>(rng() % 4),
                   static_cast<Phase>(rng() % core::kPhaseNames.size()), {}};
    const size_t count = round < 2 ? (round == 0 ? 0 : store::LaidOutBatch::kMaxValues) : rng() % 17;
    for (size_t i = 0; i < count; ++i)
      b.values.emplace_back(MetricId{static_cast<uint16_t>(rng() % 30)}, numbers[rng() % std::size(numbers)]);
    RowBuilder builder;
    expect_laid_out_lines_match(builder, Event(b), name_of, 0);
  }
}

// A batch of another shape than its layout's, or past the inline limit,
// has no laid-out form.
TEST(LaidOutBatch, RefusesBatchesItCannotHold) {
  const store::RowLayout::Entry third[] = {{"x", 2}};
  const MetricId ids[] = {MetricId{0}, MetricId{1}, MetricId{2}};
  const store::RowLayout layout(ids, third);
  MetricsBatch b{1, 0, Phase::Train, {{MetricId{0}, 1.0}, {MetricId{1}, 2.0}}};
  EXPECT_FALSE(store::LaidOutBatch::from(b, layout));  // no third value
  b.values.emplace_back(MetricId{2}, 3.0);
  EXPECT_TRUE(store::LaidOutBatch::from(b, layout));
  b.values[1].first = MetricId{2};
  EXPECT_FALSE(store::LaidOutBatch::from(b, layout));  // same size, other ids
  std::vector<MetricId> many(store::LaidOutBatch::kMaxValues + 1);
  const store::RowLayout wide(many, third);
  b.values.assign(many.size(), {MetricId{0}, 0.0});
  EXPECT_FALSE(store::LaidOutBatch::from(b, wide));
}

}  // namespace
}  // namespace rows_test
}  // namespace zilk::engine
