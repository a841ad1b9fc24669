#include "core/run_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zilk::core {
namespace run_view_test {
namespace {

struct View : RunFold<CheckpointSteps> {
  explicit View(RunLimits limits = {}) : RunFold(limits) {}
};

Event row(uint64_t step, std::vector<std::pair<uint16_t, double>> values) {
  MetricsBatch b;
  b.step = step;
  for (auto [id, v] : values) b.values.emplace_back(MetricId{id}, v);
  return b;
}

// Rows from..to (inclusive) of metric 0, valued attempt * 1000 + step, so the
// attempt a kept sample came from can be told. A later attempt (n > 0)
// begins with the word that the history goes on from `from`.
std::vector<Event> attempt(uint64_t from, uint64_t to, int n) {
  std::vector<Event> out;
  if (n > 0) out.push_back(RunResumed{from});
  for (uint64_t s = from; s <= to; ++s) out.push_back(row(s, {{0, n * 1000.0 + static_cast<double>(s)}}));
  return out;
}

std::vector<Event> join(std::vector<std::vector<Event>> parts) {
  std::vector<Event> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

template <class Deque>
std::vector<typename Deque::value_type> vec(const Deque& d) {
  return {d.begin(), d.end()};
}

// The rewind rule over streams of rows: each kept sample's step, the attempt
// it came from, and what the fold says it did.
// A run's recorded times as marks: a mark a second of its clock, the newest
// row always, a step that goes back marked; however long the run, the marks
// stay bounded, the first and newest exact.
TEST(StepClock, MarksAreBoundedAndExactAtTheirSteps) {
  StepClock clock;
  for (uint64_t s = 0; s < 10; ++s) clock.add(s, 100.0 + 0.25 * static_cast<double>(s));
  auto marks = clock.marks();
  ASSERT_EQ(marks.size(), 4u);  // 100, 101, 102, then the newest row's
  EXPECT_EQ(marks[1].step, 4u);
  EXPECT_EQ(marks[1].secs, 101.0);
  EXPECT_EQ(marks.back().step, 9u);
  EXPECT_EQ(marks.back().secs, 102.25);
  clock.add(3, 103.0);  // a continued run's earlier step
  EXPECT_EQ(clock.marks().back().step, 3u);

  StepClock long_run;
  const uint64_t rows = 3 * StepClock::kMaxMarks;
  for (uint64_t s = 0; s < rows; ++s) long_run.add(s, 1767571200.0 + static_cast<double>(s));
  marks = long_run.marks();
  EXPECT_LE(marks.size(), StepClock::kMaxMarks + 1);
  EXPECT_EQ(marks.front().step, 0u);
  EXPECT_EQ(marks.back().step, rows - 1);
  for (size_t i = 1; i < marks.size(); ++i) {
    ASSERT_GT(marks[i].step, marks[i - 1].step);
    ASSERT_EQ(marks[i].secs, 1767571200.0 + static_cast<double>(marks[i].step));
  }
}

TEST(RunView, RewindsKeepOneHistory) {
  struct Case {
    const char* name;
    std::vector<Event> stream;
    std::vector<uint64_t> steps;     // metric 0's samples, in order
    std::vector<int> attempts;       // the attempt of each, same order
    uint64_t rewinds;
  };
  auto attempts_of = [](std::vector<std::pair<size_t, int>> runs) {
    std::vector<int> out;
    for (auto [n, a] : runs) out.insert(out.end(), n, a);
    return out;
  };
  const Case cases[] = {
      {"no decrease", attempt(0, 5, 0), range(0, 5), attempts_of({{6, 0}}), 0},
      {"equal steps are no rewind",
       {row(1, {{0, 1}}), row(1, {{0, 1}}), row(2, {{0, 2}}), row(2, {}), row(2, {{0, 2}})},
       {1, 1, 2, 2},
       attempts_of({{4, 0}}),
       0},
      {"one rewind", join({attempt(0, 5, 0), attempt(3, 6, 1)}), range(0, 6), attempts_of({{3, 0}, {4, 1}}), 1},
      {"two rewinds", join({attempt(0, 9, 0), attempt(5, 7, 1), attempt(2, 12, 2)}), range(0, 12),
       attempts_of({{2, 0}, {11, 2}}), 2},
      {"back to step zero", join({attempt(0, 3, 0), attempt(0, 1, 1)}), range(0, 1), attempts_of({{2, 1}}), 1},
      {"below the first step", join({attempt(5, 8, 0), attempt(2, 3, 1)}), range(2, 3), attempts_of({{2, 1}}), 1},
      // Resumed at the very step it stopped: the earlier row at that step
      // is superseded.
      {"resumed at the last step", join({attempt(0, 3, 0), attempt(3, 5, 1)}), range(0, 5),
       attempts_of({{3, 0}, {3, 1}}), 1},
      // Within one attempt a lower step stands as logged (an evaluation at
      // its epoch), and so does a repeated one.
      {"a lower step within an attempt", join({attempt(0, 5, 0), {row(2, {{0, 2.0}}), row(6, {{0, 6.0}})}}),
       {0, 1, 2, 3, 4, 5, 2, 6}, attempts_of({{8, 0}}), 0},
      // An attempt that has logged nothing of this metric yet cuts it too.
      {"cut before the metric comes again", join({attempt(0, 5, 0), {RunResumed{2}, row(2, {{7, 0.5}})},
                                                    {row(4, {{0, 1004.0}})}}),
       {0, 1, 4}, attempts_of({{2, 0}, {1, 1}}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View v;
    uint64_t announced = 0, top = 0;
    for (const Event& e : c.stream) {
      if (v.apply(e)) {
        ++announced;
        top = e.get_if<RunResumed>()->step;
      } else if (const auto* b = e.get_if<MetricsBatch>()) {
        top = std::max(top, b->step);
      }
    }
    EXPECT_EQ(v.step, top);  // the highest step since the last rewind
    EXPECT_EQ(v.rewinds, c.rewinds);
    EXPECT_EQ(announced, c.rewinds);
    ASSERT_FALSE(v.metrics.empty());
    const MetricSeries& m = v.metrics[0];
    const std::vector<SamplePoint> kept = m.history.drawn(0, UINT64_MAX, 0);
    std::vector<uint64_t> steps;
    for (const SamplePoint& p : kept) steps.push_back(p.step);
    EXPECT_EQ(steps, c.steps);
    ASSERT_EQ(kept.size(), c.attempts.size());
    EXPECT_EQ(m.history.count(), c.attempts.size());
    for (size_t i = 0; i < c.attempts.size(); ++i)
      EXPECT_EQ(kept[i].value, c.attempts[i] * 1000.0 + static_cast<double>(c.steps[i])) << i;
    EXPECT_EQ(m.latest, kept.back().value);
  }
}

// A history long enough to be thinned is cut back at a rewind too: what is
// left ends before the rewind's step, the exact newest samples with it, and
// the history goes on from there.
TEST(RunView, RewindCutsAThinnedHistory) {
  View v(RunLimits{.whole_points = 4, .newest_points = 4, .columns = 8});
  for (const Event& e : join({attempt(0, 99, 0), attempt(30, 30, 1)})) v.apply(e);
  const MetricSeries& m = v.metrics[0];
  EXPECT_FALSE(m.history.whole());
  const std::vector<SamplePoint> kept = m.history.drawn(0, UINT64_MAX, 0);
  ASSERT_GE(kept.size(), 2u);
  for (size_t i = 0; i + 1 < kept.size(); ++i) EXPECT_LT(kept[i].step, 30u) << i;
  EXPECT_EQ(kept.back().step, 30u);
  EXPECT_EQ(kept.back().value, 1030.0);
  EXPECT_EQ(m.latest, 1030.0);
  EXPECT_EQ(m.history.last_step(), 30u);
  ASSERT_GE(m.history.newest_held(), 1u);
  EXPECT_EQ(m.history.newest(m.history.newest_held() - 1).step, 30u);
  for (size_t k = 0; k + 1 < m.history.newest_held(); ++k) EXPECT_LT(m.history.newest(k).step, 30u);
}

// A metric the resumed job has not logged yet keeps its place and its last
// value, with nothing charted past the rewind.
TEST(RunView, MetricsStayListedWhenARewindEmptiesThem) {
  View v;
  v.apply(row(0, {{0, 1.0}}));
  v.apply(row(4, {{0, 2.0}, {1, 9.0}}));
  v.apply(RunResumed{2});
  v.apply(row(2, {{0, 3.0}}));
  ASSERT_EQ(v.metrics.size(), 2u);
  EXPECT_TRUE(v.metrics[1].history.empty());
  EXPECT_EQ(v.metrics[1].latest, 9.0);
  EXPECT_EQ(v.step, 2u);
}

TEST(RunView, RewindCutsPhasesAndCheckpointsOfTheSupersededSteps) {
  View v;
  v.apply(PhaseChange{Phase::Warmup});  // at step 0
  for (const Event& e : attempt(0, 2, 0)) v.apply(e);
  v.apply(PhaseChange{Phase::Train});  // at step 2
  v.apply(Checkpoint{"a.pt", 2});
  for (const Event& e : attempt(3, 6, 0)) v.apply(e);
  v.apply(PhaseChange{Phase::Eval});  // at step 6
  v.apply(Checkpoint{"b.pt", 3});
  v.apply(Checkpoint{"c.pt", 6});
  v.apply(row(7, {}));
  // The resumed job announces its phase before its first row: that span
  // opens the history going on at the rewind's step.
  v.apply(PhaseChange{Phase::Test});  // at step 7, fresh
  const auto rewind = v.apply(RunResumed{3});
  ASSERT_TRUE(rewind);
  EXPECT_EQ(rewind->step, 3u);
  EXPECT_EQ(rewind->fresh_phases, 1u);
  EXPECT_FALSE(v.apply(row(3, {{0, 1003.0}})));
  ASSERT_EQ(v.phases.size(), 3u);
  EXPECT_EQ(v.phases[0].step, 0u);
  EXPECT_EQ(v.phases[1].step, 2u);
  EXPECT_EQ(v.phases[1].phase, Phase::Train);
  EXPECT_EQ(v.phases[2].step, 3u);
  EXPECT_EQ(v.phases[2].phase, Phase::Test);
  EXPECT_EQ(v.phase, Phase::Test);
  EXPECT_EQ(vec(v.checkpoints), (std::vector<uint64_t>{2}));

  // Without a fresh span, the phase is the one the kept history ends in.
  v.apply(row(9, {}));
  v.apply(PhaseChange{Phase::Eval});  // at 9, fresh
  v.apply(row(9, {}));               // no longer fresh
  v.apply(RunResumed{4});
  v.apply(row(4, {}));
  EXPECT_EQ(v.phases.size(), 3u);
  EXPECT_EQ(v.phase, Phase::Test);
}

TEST(RunView, AlertsAndRunStatusAreNotCut) {
  View v(RunLimits{.max_alerts = 2});
  RunMeta meta;
  meta.project = "p";
  meta.name = "n";
  v.apply(RunStarted{meta});
  for (const Event& e : attempt(0, 5, 0)) v.apply(e);
  v.apply(Alert{AlertRecord{Severity::Critical, "nan", 4}});
  v.apply(Alert{AlertRecord{Severity::Warning, "slow", 5}});
  v.apply(Alert{AlertRecord{Severity::Info, "note", 5}});
  v.apply(RunResumed{1});
  v.apply(row(1, {{0, 0.0}}));
  ASSERT_EQ(v.alerts.size(), 2u);
  EXPECT_EQ(v.alerts.front().message, "slow");
  ASSERT_TRUE(v.last_critical);
  EXPECT_EQ(v.last_critical->message, "nan");
  EXPECT_EQ(v.project, "p");
  EXPECT_EQ(v.run_name, "n");
  EXPECT_FALSE(v.phase_known);
  v.apply(RunFinished{1.0, FinishReason::Completed});
  EXPECT_TRUE(v.finished);
}

TEST(CutPhases, KeepsFreshSpansAtTheCut) {
  struct Case {
    const char* name;
    std::vector<uint64_t> steps;
    size_t fresh;
    std::vector<uint64_t> want;
    size_t removed;
  };
  const Case cases[] = {
      {"nothing at or past the cut", {0, 1, 2}, 0, {0, 1, 2}, 0},
      {"cut at a span's step", {0, 3, 5}, 0, {0}, 2},
      {"fresh spans moved", {0, 4, 6, 6}, 2, {0, 3, 3}, 1},
      {"more fresh than spans", {6}, 5, {3}, 0},
      {"empty", {}, 1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<PhaseSpan> spans;
    for (uint64_t s : c.steps) spans.push_back(PhaseSpan{s, Phase::Train});
    EXPECT_EQ(cut_phases(spans, 3, c.fresh), c.removed);
    std::vector<uint64_t> got;
    for (const PhaseSpan& p : spans) got.push_back(p.step);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace run_view_test
}  // namespace zilk::core
