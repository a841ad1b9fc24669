#include "tui/ui.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tui/panel.h"

namespace zilk::tui {
namespace ui_test {
namespace {

using core::BaselineSeries;
using core::Event;
using core::MetricId;

Event batch(uint64_t step, std::vector<std::pair<uint16_t, double>> values) {
  core::MetricsBatch b;
  b.step = step;
  for (auto [id, v] : values) b.values.emplace_back(MetricId{id}, v);
  return b;
}

Event alert(std::string msg, core::Severity sev = core::Severity::Warning) {
  return core::Alert{core::AlertRecord{sev, std::move(msg), std::nullopt}};
}

TEST(UiState, WithLabelsLaterPairWins) {
  const UiState s = UiState::with_labels({{MetricId{3}, "a"}, {MetricId{3}, "b"}});
  EXPECT_EQ(s.labels.at(MetricId{3}), "b");
  EXPECT_EQ(s.whole_points(), 4096u);
  EXPECT_EQ(s.max_alerts(), 1000u);
  EXPECT_EQ(s.max_markers(), 512u);
  EXPECT_EQ(s.phase, core::Phase::Train);
}

// A long history is thinned, never cut: the chart keeps the run from its
// first step, its extremes included.
TEST(UiState, LongHistoryIsThinnedFromTheFirstStep) {
  UiState s = UiState::with_labels({});
  for (uint64_t i = 0; i < 50000; ++i) s.apply(batch(i, {{0, i == 777 ? -5.0 : static_cast<double>(i % 10)}}));
  ASSERT_EQ(s.metrics.size(), 1u);
  const core::ThinSeries& h = s.metrics[0].history;
  EXPECT_EQ(h.count(), 50000u);
  EXPECT_FALSE(h.whole());
  const auto drawn = h.drawn(0, UINT64_MAX, 0);
  EXPECT_LE(drawn.size(), 5 * 2 * UiLimits{}.columns);
  EXPECT_EQ(drawn.front().step, 0u);
  EXPECT_EQ(drawn.back().step, 49999u);
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const auto& p) { return p.value == -5.0; }));
  EXPECT_EQ(s.metrics[0].latest, 9.0);
}

TEST(UiState, LabelsFollowRegistrations) {
  UiState s = UiState::with_labels({});
  s.apply(core::Metric{MetricId{3}, 0.5, 7, 0, core::Phase::Train});
  ASSERT_EQ(s.metrics.size(), 1u);
  EXPECT_EQ(s.metrics[0].label, "m3");
  EXPECT_EQ(s.step, 7u);
  s.apply(core::MetricsRegistered{{{MetricId{3}, "loss"}}});
  EXPECT_EQ(s.metrics[0].label, "loss");
  s.apply(batch(8, {{3, 0.4}}));
  EXPECT_EQ(s.metrics[0].label, "loss");
  EXPECT_EQ(s.metrics[0].history.count(), 2u);
}

TEST(UiState, BatchesMoveStepAndKeepValuesAsTheyCome) {
  UiState s = UiState::with_labels({});
  s.apply(batch(5, {}));
  EXPECT_EQ(s.step, 5u);
  EXPECT_TRUE(s.metrics.empty());
  s.apply(batch(6, {{1, std::nan("")}, {1, 2.0}, {0, 1.0}}));
  ASSERT_EQ(s.metrics.size(), 2u);
  EXPECT_EQ(s.metrics[0].id, MetricId{1});  // order of first sample
  EXPECT_EQ(s.metrics[0].history.count(), 2u);  // duplicated ids recorded twice
  EXPECT_TRUE(std::isnan(s.metrics[0].history.newest(0).value));
  s.apply(core::Metric{MetricId{0}, std::nan(""), 3, 0, core::Phase::Train});
  EXPECT_TRUE(std::isnan(s.metrics[1].latest));
  EXPECT_EQ(s.step, 6u);  // the highest step; a lower one is kept as it came
  EXPECT_EQ(s.metrics[1].history.newest(s.metrics[1].history.newest_held() - 1).step, 3u);
}

TEST(UiState, PhasesCheckpointsAlertsAndRunLifecycle) {
  UiState s = UiState::with_labels({});
  s.apply(core::PhaseChange{core::Phase::Warmup});
  ASSERT_EQ(s.phases.size(), 1u);
  EXPECT_EQ(s.phases[0].step, 0u);
  EXPECT_EQ(s.phase, core::Phase::Warmup);
  for (uint64_t i = 0; i < 513; ++i)
    s.apply(core::Checkpoint{"out/phase1-c" + std::to_string(i) + "/w.pt", i});
  EXPECT_EQ(s.checkpoints.size(), 512u);
  EXPECT_EQ(s.checkpoints.front().step, 1u);
  EXPECT_EQ(s.checkpoints.front().label, "c1");
  EXPECT_EQ(s.phases.size(), 1u);  // counted separately
  const size_t cap = s.max_alerts();
  for (size_t i = 0; i <= cap; ++i) s.apply(alert("a" + std::to_string(i)));
  ASSERT_EQ(s.alerts.size(), cap);
  EXPECT_EQ(s.alerts.front().message, "a1");
  EXPECT_EQ(s.alerts.back().message, "a" + std::to_string(cap));
  s.apply(batch(9, {{0, 1}}));
  core::RunMeta meta;
  meta.project = "proj";
  s.apply(core::RunStarted{meta});
  EXPECT_EQ(s.project, "proj");
  EXPECT_EQ(s.metrics.size(), 1u);  // a new start resets nothing
  s.apply(core::ConfigPatch{});
  s.apply(core::RunFinished{1.0, core::FinishReason::Completed});
  EXPECT_TRUE(s.finished);
}

TEST(CheckpointLabel, Table) {
  struct Case {
    const char* path;
    const char* label;
  };
  for (const Case& c : std::vector<Case>{
           {"runs/phase2-step_1000/model.bin", "step_1000"},
           {"ckpt/step_100.pt", "ckpt"},
           {"model_500.pt", "model_500"},
           {"out/phase_1/w.pt", "1"},
           {"out/phase-warm/w.pt", "warm"},
           {"out/phaseX-3/w.pt", "phaseX-3"},
           {"/model.pt", "model"},
           {"", ""},
           {"a/b/", "a"},
           {".hidden", ".hidden"},
           {"x/archive.tar.gz", "x"},
           {"archive.tar.gz", "archive.tar"},
           {"phase12_", ""},
           {"bad\xff/w.pt", "bad\xEF\xBF\xBD"},
           {"./w.pt", "w"},
           {"a/./b/w.pt", "b"},
           {"x//y.pt", "x"},
           {"../w.pt", "w"},
           {"a/..", "a"},
           {"..", ".."},
           {"/", "/"},
           {"//ckpt//", "ckpt"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(checkpoint_label(c.path), c.label);
  }
}

// --- the chart panel -------------------------------------------------------

UiState series_state(const std::vector<std::pair<uint64_t, double>>& points,
                     const std::string& label = "loss") {
  UiState s = UiState::with_labels({{MetricId{0}, label}});
  for (auto [step, v] : points) s.apply(batch(step, {{0, v}}));
  return s;
}

std::string line_text(const Line& line) {
  std::string t;
  for (const Span& s : line) t += s.text;
  return t;
}

bool has_colour(const std::vector<Line>& lines, Rgb colour, std::string_view text_other_than) {
  for (const Line& l : lines)
    for (const Span& s : l)
      if (s.style.fg == colour && s.text.find_first_not_of(text_other_than) != std::string::npos)
        return true;
  return false;
}

// The top-most dotted row of each character column (rows.size() when blank).
std::vector<size_t> top_rows(const std::vector<Line>& lines) {
  std::vector<size_t> top;
  for (size_t r = 0; r < lines.size(); ++r) {
    std::string t;
    for (const Span& sp : lines[r])
      if (sp.style.fg == kTerracotta) t += sp.text;
      else for (size_t k = 0; k < sp.text.size(); k += 3) t += "\u2800";
    for (size_t c = 0; c * 3 < t.size(); ++c) {
      if (top.size() <= c) top.resize(c + 1, lines.size());
      if (t.compare(c * 3, 3, "\u2800") != 0 && top[c] == lines.size()) top[c] = r;
    }
  }
  return top;
}

// Checkpoints are markers on the run's one scale: a falling loss is one
// ramp, never a new full-height ramp after each checkpoint.
TEST(ChartPanel, CheckpointsAreMarkersOnOneScale) {
  std::vector<std::pair<uint64_t, double>> points;
  for (uint64_t i = 0; i < 1000; ++i) points.emplace_back(i, 10.0 - i / 100.0);
  UiState s = series_state(points);
  s.apply(core::Checkpoint{"ckpt/phase1-warmup/w.pt", 499});
  s.apply(core::Checkpoint{"edge/w.pt", 999});
  const ChartPanel p = render_chart(s, s.metrics[0], 40, 8);
  EXPECT_EQ(p.title, "loss (latest 0.01)  ·  ┊ 2 checkpoints");
  EXPECT_TRUE(p.scaled);
  // The step axis holds the run with room to grow: 80 dot columns of 15
  // steps each.
  EXPECT_EQ(p.first_step, 0u);
  EXPECT_EQ(p.last_step, 1185u);
  ASSERT_EQ(p.lines.size(), 8u);
  const auto top = top_rows(p.lines);
  ASSERT_EQ(top.size(), 40u);
  EXPECT_EQ(top.front(), 0u);
  // Columns up to the one holding step 999 are drawn, down to the bottom
  // row; the rest of the axis is blank.
  const size_t last_drawn = 999 / 30;
  EXPECT_EQ(top[last_drawn], 7u);
  for (size_t c = 1; c <= last_drawn; ++c) EXPECT_LE(top[c - 1], top[c]) << "column " << c;
  for (size_t c = last_drawn + 1; c < top.size(); ++c) EXPECT_EQ(top[c], 8u) << "column " << c;
  int markers = 0;
  for (const Line& l : p.lines) {
    const std::string t = line_text(l);
    for (size_t i = 0; (i = t.find("┊", i)) != std::string::npos; i += 3) ++markers;
  }
  EXPECT_GT(markers, 0);
}

// While the scales hold, a new point changes the panel only in the column
// it lands in (and the next, where a completed column hands over).
TEST(ChartPanel, ANewPointChangesOnlyItsColumns) {
  auto cells = [](const std::vector<Line>& lines) {
    std::vector<std::vector<std::pair<std::string, Style>>> out;
    for (const Line& l : lines) {
      out.emplace_back();
      for (const Span& sp : l)
        for (size_t i = 0; i + 2 < sp.text.size(); i += 3) out.back().emplace_back(sp.text.substr(i, 3), sp.style);
    }
    return out;
  };
  UiState s = UiState::with_labels({{MetricId{0}, "loss"}});
  s.apply(core::PhaseChange{core::Phase::Eval});
  uint64_t step = 0;
  auto add = [&] {
    const double wobble = std::sin(static_cast<double>(step) * 12.9898) * 0.3;
    s.apply(batch(step, {{0, 1.0 + 3.0 * std::exp(-static_cast<double>(step) / 300.0) + wobble}}));
    if (step == 420) s.apply(core::PhaseChange{core::Phase::Train});
    ++step;
  };
  for (int i = 0; i < 600; ++i) add();
  const size_t w = 100, h = 20;
  ChartPanel before = render_chart(s, s.metrics[0], w, h);
  size_t same_scale = 0;
  for (int i = 0; i < 150; ++i) {
    add();
    ChartPanel after = render_chart(s, s.metrics[0], w, h);
    if (after.lo == before.lo && after.hi == before.hi && after.first_step == before.first_step &&
        after.last_step == before.last_step) {
      ++same_scale;
      const auto a = cells(before.lines), b = cells(after.lines);
      ASSERT_EQ(a.size(), b.size());
      // The newest sample's character column: two dot columns of
      // dot_steps steps each.
      const uint64_t dot_steps = (after.last_step - after.first_step) / (2 * w - 1);
      const size_t col = static_cast<size_t>((step - 1 - after.first_step) / dot_steps / 2);
      for (size_t r = 0; r < a.size(); ++r) {
        for (size_t c = 0; c < a[r].size(); ++c) {
          if (a[r][c] != b[r][c]) {
            EXPECT_TRUE(c + 1 == col || c == col || c == col + 1)
                << "step " << step << " row " << r << " column " << c << " newest in " << col;
          }
        }
      }
    }
    before = std::move(after);
  }
  EXPECT_GT(same_scale, 100u);
}

TEST(ChartPanel, CheckpointCountInTitle) {
  UiState s = series_state({{0, 1.0}, {100, 2.0}});
  s.apply(core::Checkpoint{"a/w.pt", 40});
  EXPECT_EQ(render_chart(s, s.metrics[0], 10, 2).title, "loss (latest 2)  ·  ┊ 1 checkpoint");
  s.apply(core::Checkpoint{"b/w.pt", 40});
  s.apply(core::Checkpoint{"c/w.pt", 400});  // beyond the series: not counted
  EXPECT_EQ(render_chart(s, s.metrics[0], 10, 2).title, "loss (latest 2)  ·  ┊ 2 checkpoints");
}

TEST(BuildSegments, ScalesFromTheValuesInsideEachStretch) {
  // Points at steps 0..100 with value = step; a NaN at 60 is ignored.
  std::vector<double> values;
  std::vector<uint64_t> steps;
  for (uint64_t i = 0; i <= 100; i += 10) {
    steps.push_back(i);
    values.push_back(i == 60 ? std::nan("") : static_cast<double>(i));
  }
  const std::deque<Checkpoint> cps = {{"a", 30}, {"b", 70}, {"c", 20}};
  struct Case {
    const char* name;
    std::vector<uint64_t> cuts;
    std::vector<std::pair<double, double>> scales;
  };
  for (const Case& c : std::vector<Case>{
           {"ordered", {30, 70}, {{0, 30}, {30, 70}, {70, 100}}},
           {"repeated", {30, 30}, {{0, 30}, {30, 30}, {30, 100}}},
           {"out of order", {70, 20}, {{0, 70}, {0, 1}, {20, 100}}},  // [70, 20] holds nothing
           {"empty stretch", {62, 65}, {{0, 50}, {0, 1}, {70, 100}}},
       }) {
    SCOPED_TRACE(c.name);
    const LabelledSegments segs = build_segments(c.cuts, values, steps, 0, 100, cps);
    ASSERT_EQ(segs.segments.size(), c.scales.size());
    for (size_t i = 0; i < c.scales.size(); ++i) {
      EXPECT_EQ(segs.segments[i].lo, c.scales[i].first) << i;
      EXPECT_EQ(segs.segments[i].hi, c.scales[i].second) << i;
    }
    EXPECT_EQ(segs.labels.back(), "current");
  }
}

TEST(ChartPanel, BaselineOverlayNeverWidensTheScale) {
  struct Case {
    const char* name;
    double base_value;
    const char* title_end;
    bool amber;
  };
  for (const Case& c : std::vector<Case>{{"inside", 1.5, "  ·  ╌ baseline", true},
                                         {"above", 9.0, "  ·  baseline off-scale", false}}) {
    SCOPED_TRACE(c.name);
    UiState s = series_state({{0, 1.0}, {10, 2.0}, {20, 1.0}});
    s.set_baseline({BaselineSeries{"other", {0}, {1.5}},
                    BaselineSeries{"loss", {0, 10, 20, 30}, {c.base_value, c.base_value,
                                                             c.base_value, c.base_value}}});
    const ChartPanel p = render_chart(s, s.metrics[0], 12, 3);
    EXPECT_EQ(p.title, std::string("loss (latest 1)") + c.title_end);
    EXPECT_EQ(has_colour(p.lines, kBaselineColour, "\u2800"), c.amber);
  }
  // Out of the step range entirely: no overlay and nothing said.
  UiState s = series_state({{0, 1.0}, {10, 2.0}});
  s.set_baseline({BaselineSeries{"loss", {50, 60}, {1.5, 1.5}}});
  EXPECT_EQ(render_chart(s, s.metrics[0], 12, 3).title, "loss (latest 2)");
}

TEST(ChartPanel, BaselineWithCheckpointsOnTheSameScale) {
  UiState s = series_state({{0, 1.0}, {10, 2.0}, {20, 1.0}});
  s.set_baseline({BaselineSeries{"loss", {0, 10, 20}, {1.5, 1.5, 1.5}}});
  s.apply(core::Checkpoint{"c/w.pt", 10});
  const ChartPanel p = render_chart(s, s.metrics[0], 12, 3);
  EXPECT_EQ(p.title, "loss (latest 1)  ·  ┊ 1 checkpoint  ·  ╌ baseline");
  EXPECT_TRUE(has_colour(p.lines, kBaselineColour, "\u2800"));
  EXPECT_NE(kBaselineColour, kTerracotta);
}

TEST(ComposeChartLines, PrecedenceTintsAndMerging) {
  StepChart live{{"\u2801\u2800\u2800\u2800"}, {0, 10, 20, 30}};
  StepChart base{{"\u2802\u2802\u2800\u2800"}, {0, 10, 20, 30}};
  std::deque<PhaseSpan> phases = {{15, core::Phase::Eval}, {25, core::Phase::Train}};
  std::deque<Checkpoint> cps = {{"a", 11}, {"b", 30}, {"c", 99}};
  const auto lines = compose_chart_lines(live, &base, phases, cps);
  ASSERT_EQ(lines.size(), 1u);
  const Color eval = Rgb{44, 37, 24};
  const std::vector<Span> want = {
      {"\u2801", Style{kTerracotta, std::nullopt, false}},
      {"\u2802", Style{kBaselineColour, std::nullopt, false}},
      {"┊", Style{kWarmGray, eval, false}},   // checkpoint 11 -> first column >= 11 (20)
      {"┊", Style{kWarmGray, std::nullopt, false}},  // checkpoint 30, last column
  };
  EXPECT_EQ(lines[0], want);
  // Blank columns of one colour merge into one span.
  const auto plain = compose_chart_lines(StepChart{{"\u2800\u2800\u2800"}, {0, 1, 2}}, nullptr, {}, {});
  ASSERT_EQ(plain[0].size(), 1u);
  EXPECT_EQ(plain[0][0].text, "\u2800\u2800\u2800");
  EXPECT_TRUE(compose_chart_lines(StepChart{}, nullptr, {}, {}).empty());
}

// --- the screen ------------------------------------------------------------

std::vector<std::string> draw(const UiState& s, uint16_t w, uint16_t h, Buffer* out = nullptr) {
  TestBackend backend(w, h);
  Terminal term(backend);
  EXPECT_TRUE(term.draw([&](Frame& f) { render(f, s); }));
  if (out) *out = backend.screen();
  return backend.rows();
}

TEST(Render, EmptyStateLayout) {
  const auto rows = draw(UiState::with_labels({}), 40, 14);
  const std::vector<std::string> want = {
      "┌ Zilk ────────────────────────────────┐",
      "│  step 0  Train  running  ? keys      │",
      "└──────────────────────────────────────┘",
      "┌ Metrics ─────────────────────────────┐",
      "│waiting for metrics…                  │",
      "└──────────────────────────────────────┘",
      "┌ Chart ───────────────────────────────┐",
      "│                                      │",
      "│                                      │",
      "│                                      │",
      "└──────────────────────────────────────┘",
      "┌ Alerts ──────────────────────────────┐",
      "│no alerts — all calm                  │",
      "└──────────────────────────────────────┘",
  };
  EXPECT_EQ(rows, want);
}

TEST(Render, MetricsHeaderAlertsAndColours) {
  UiState s = UiState::with_labels({{MetricId{0}, "loss"}, {MetricId{1}, "学习率"}});
  core::RunMeta meta;
  meta.project = "demo";
  s.apply(core::RunStarted{meta});
  s.apply(core::PhaseChange{core::Phase::Eval});
  s.apply(batch(12, {{0, 0.5}, {1, 0.001}}));
  s.apply(alert("old"));
  s.apply(alert("loss spiked", core::Severity::Critical));
  s.apply(core::RunFinished{});
  s.selected = 1;
  Buffer screen;
  const auto rows = draw(s, 60, 16, &screen);
  EXPECT_EQ(rows[1], "│demo  step 12  Eval  finished  elapsed 0s  ? keys" + std::string(9, ' ') + "│");
  EXPECT_EQ(rows[4], "│loss=0.5   学习率=0.001" + std::string(35, ' ') + "│");
  EXPECT_EQ(rows[14], "│loss spiked                                               │");
  EXPECT_EQ(rows[6].substr(0, 3 + 1 + 9 + 8), "┌ 学习率 (latest");
  // Colours: borders warm-gray, titles bold terracotta, selected metric bold
  // terracotta, the others cream, the alert by severity.
  EXPECT_EQ(screen.at(0, 0).fg, kWarmGray);
  EXPECT_EQ(screen.at(2, 0).fg, kTerracotta);
  EXPECT_TRUE(screen.at(2, 0).bold);
  EXPECT_EQ(screen.at(1, 4).fg, kCream);
  EXPECT_EQ(screen.at(12, 4).fg, kTerracotta);
  EXPECT_TRUE(screen.at(12, 4).bold);
  EXPECT_EQ(screen.at(1, 14).fg, kTerracotta);
  EXPECT_EQ(screen.at(1, 1).fg, kTerracotta);  // project
  EXPECT_EQ(screen.at(7, 1).fg, kCream);       // step
}

TEST(Render, MetricsWrapAndNarrowScreens) {
  UiState s = UiState::with_labels({});
  for (uint16_t i = 0; i < 6; ++i) s.apply(batch(1, {{i, 1.125 + i}}));
  auto rows = draw(s, 30, 14);
  EXPECT_EQ(rows[4], "│m0=1.125   m1=2.125         │");
  EXPECT_EQ(rows[5], "│m2=3.125   m3=4.125         │");
  EXPECT_EQ(rows[6], "│m4=5.125   m5=6.125         │");
  EXPECT_EQ(rows[7], "└────────────────────────────┘");
  // More lines than fit: the ones around the selected metric are shown.
  s.select(5);
  rows = draw(s, 14, 20);
  EXPECT_EQ(rows[4], "│m3=4.125    │");
  EXPECT_EQ(rows[6], "│m5=6.125    │");
  // Two columns wide: the chart has width 0, only its border shows.
  rows = draw(s, 2, 14);
  EXPECT_EQ(rows[8], "┌┐");
  EXPECT_EQ(rows[9], "││");
  // Shorter than the layout wants: no crash, regions at the bottom shrink.
  rows = draw(s, 20, 5);
  EXPECT_EQ(rows.size(), 5u);
}

// Every metric of a real run fits at 80 columns, the chart has its axes,
// and the newest CRITICAL alert stays under newer, milder ones.
TEST(Render, EightyColumnsAxesAndStickyCritical) {
  UiState s = UiState::with_labels({{MetricId{0}, "lr"}, {MetricId{1}, "grad_norm"}, {MetricId{2}, "train/loss"},
                                    {MetricId{3}, "train/acc"}, {MetricId{4}, "val/acc"}, {MetricId{5}, "val/loss"}});
  for (uint64_t i = 0; i <= 200; ++i)
    s.apply(batch(i, {{0, 0.001}, {1, 2.5}, {2, 10.0 - i * 0.05}, {3, 0.5}, {4, 0.7}, {5, 0.25}}));
  s.apply(alert("loss is NaN at step 150", core::Severity::Critical));
  for (int i = 0; i < 3; ++i) s.apply(alert("grad_norm spiked"));
  s.paused = true;
  const auto rows = draw(s, 80, 24);
  EXPECT_NE(rows[1].find("paused"), std::string::npos);
  std::string metrics = rows[4] + rows[5];
  for (const char* name : {"lr=", "grad_norm=", "train/loss=", "train/acc=", "val/acc=", "val/loss="})
    EXPECT_NE(metrics.find(name), std::string::npos) << name;
  EXPECT_NE(rows[7].find("┌ train/loss (latest 0)"), std::string::npos) << rows[7];
  // The y axis: the top and bottom values; the x axis: the step range.
  EXPECT_NE(rows[8].find("10┤"), std::string::npos) << rows[8];
  // Top, middle and bottom rows are labelled (the scale is the smoothed
  // line's range, rounded out to whole units: 0.375 to 10 becomes 0 to 10).
  int labelled = 0;
  for (size_t r = 8; r < 19; ++r) labelled += rows[r].find("┤") != std::string::npos;
  EXPECT_EQ(labelled, 3);
  EXPECT_NE(rows[17].find("   0┤"), std::string::npos) << rows[17];
  // The step axis: from 0 to its end (146 dot columns of 2 steps), with
  // room beyond the newest step (200).
  const std::string& axis = rows[rows.size() - 6];
  EXPECT_NE(axis.find(" 0 "), std::string::npos) << axis;
  EXPECT_NE(axis.find("290"), std::string::npos) << axis;
  EXPECT_NE(rows[rows.size() - 4].find("Alerts (4)"), std::string::npos);
  EXPECT_NE(rows[rows.size() - 3].find("grad_norm spiked"), std::string::npos);
  EXPECT_NE(rows[rows.size() - 2].find("CRITICAL loss is NaN at step 150"), std::string::npos);
  for (const std::string& r : rows) EXPECT_EQ(text_width(r), 80u) << r;

  // The alert list, newest first; the help.
  s.overlay = UiState::Overlay::Alerts;
  auto list = draw(s, 80, 24);
  EXPECT_NE(list[7].find("All alerts"), std::string::npos) << list[7];
  EXPECT_NE(list[8].find("WARNING  grad_norm spiked"), std::string::npos) << list[8];
  EXPECT_NE(list[11].find("CRITICAL loss is NaN at step 150"), std::string::npos) << list[11];
  s.overlay = UiState::Overlay::Help;
  list = draw(s, 80, 24);
  EXPECT_NE(list[8].find("1-9"), std::string::npos) << list[8];
}


// How many times `what` occurs in `text`.
size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A run as the recorder writes it: training metrics, then the machine's
// ahead of them in order of first sample, an ETA, and a run start.
UiState machine_run() {
  UiState s = UiState::with_labels({{MetricId{0}, "sys/host_mem_used_bytes"}, {MetricId{1}, "sys/cpu_percent"},
                                    {MetricId{2}, "lr"}, {MetricId{3}, "train/loss"}, {MetricId{4}, "val/loss"},
                                    {MetricId{5}, "eta_secs"}, {MetricId{6}, "sys/gpu0/util_percent"}});
  core::RunMeta meta;
  meta.project = "demo";
  meta.name = "resnet-a";
  meta.start_time_secs = 1000;
  s.apply(core::RunStarted{meta});
  for (uint64_t i = 1; i <= 300; ++i)
    s.apply(batch(i, {{0, 3336785920}, {1, 45.25}, {2, 4.6e-06}, {3, 2.0 / static_cast<double>(i)},
                      {4, 1.0}, {5, 121}, {6, 93}}));
  s.clock_secs = 1125;
  return s;
}

// The view opens on the loss, not on the machine's first metric; values are
// shown by the one rule; the header has the run's name, elapsed time and
// ETA, and the machine's figures on a line of their own.
TEST(Render, TrainingFirstAndNumbersPeopleRead) {
  UiState s = machine_run();
  EXPECT_EQ(s.metrics[s.selected].label, "train/loss");
  const auto rows = draw(s, 160, 48);
  EXPECT_NE(rows[1].find("resnet-a"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("elapsed 2m 05s"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("eta 2m 01s"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("cpu 45.3%  host 3.34 GB  gpu0 93%"), std::string::npos) << rows[2];
  // The strip: the training's metrics first, the machine's last, in units.
  const std::string strip = rows[5];
  EXPECT_NE(strip.find("lr=4.6e-06"), std::string::npos) << strip;
  EXPECT_NE(strip.find("sys/host_mem_used_bytes=3.34 GB"), std::string::npos) << strip;
  EXPECT_LT(strip.find("lr="), strip.find("train/loss="));
  EXPECT_LT(strip.find("val/loss="), strip.find("sys/"));
  EXPECT_EQ(strip.find("0.0000"), std::string::npos) << strip;
  // Once finished, the elapsed time is the run's length and there is no ETA.
  core::RunFinished done;
  done.duration_secs = 3725;
  s.apply(done);
  const auto after = draw(s, 160, 48);
  EXPECT_NE(after[1].find("elapsed 1h 02m"), std::string::npos) << after[1];
  EXPECT_EQ(after[1].find("eta"), std::string::npos) << after[1];
}

// A grid of charts where there is room: one at 80x24, 2x2 at 160x48, more on
// larger screens; each chart has its name and latest value, the page is the
// one holding the selected metric, and z zooms the selected one.
TEST(Render, GridOfChartsByScreenSize) {
  struct Case {
    uint16_t w, h;
    size_t charts;
  };
  const Case cases[] = {{80, 24, 1}, {100, 30, 1}, {160, 48, 4}, {240, 64, 7}, {320, 80, 7}};
  UiState s = machine_run();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::string all;
    for (const std::string& r : draw(s, c.w, c.h)) all += r + "\n";
    EXPECT_EQ(occurrences(all, "(latest "), c.charts) << all;
    EXPECT_NE(all.find("┌ train/loss (latest 0.006667)"), std::string::npos) << all;
  }
  // 160x48: the page holding train/loss is the first four as shown, with
  // their values in their units; charts 1-4 of 7.
  std::string grid;
  for (const std::string& r : draw(s, 160, 48)) grid += r + "\n";
  EXPECT_NE(grid.find("┌ lr (latest 4.6e-06)"), std::string::npos) << grid;
  EXPECT_NE(grid.find("┌ eta_secs (latest 2m 01s)"), std::string::npos) << grid;
  EXPECT_NE(grid.find("┌ val/loss (latest 1)"), std::string::npos) << grid;
  EXPECT_NE(grid.find("charts 1-4 of 7"), std::string::npos) << grid;
  // The machine's charts are on the next page, reached by selecting one.
  s.select(0);
  grid.clear();
  for (const std::string& r : draw(s, 160, 48)) grid += r + "\n";
  EXPECT_NE(grid.find("┌ sys/host_mem_used_bytes (latest 3.34 GB)"), std::string::npos) << grid;
  EXPECT_NE(grid.find("charts 5-7 of 7"), std::string::npos) << grid;
  // Zoomed: the selected chart alone, over the whole area.
  s.zoomed = true;
  grid.clear();
  for (const std::string& r : draw(s, 160, 48)) grid += r + "\n";
  EXPECT_EQ(occurrences(grid, "(latest "), 1u) << grid;
  EXPECT_NE(grid.find("zoomed"), std::string::npos);
  // One chart at a time: which one it is.
  s.zoomed = false;
  grid.clear();
  for (const std::string& r : draw(s, 80, 24)) grid += r + "\n";
  EXPECT_NE(grid.find("chart 5 of 7"), std::string::npos) << grid;
  EXPECT_EQ(grid_shape(160, 36).cols, 2u);
  EXPECT_EQ(grid_shape(160, 36).rows, 2u);
  EXPECT_EQ(grid_shape(80, 14).cols * grid_shape(80, 14).rows, 1u);
}

// The axis of a finished run ends at its last step; a live one leaves room.
TEST(Render, FinishedRunAxisEndsAtItsLastStep) {
  UiState s = machine_run();
  auto axis_line = [&] {
    for (const std::string& r : draw(s, 80, 24))
      if (r.find("  step  ") != std::string::npos && r.find("┤") == std::string::npos) return r;
    return std::string();
  };
  const std::string live = axis_line();
  EXPECT_EQ(live.find(" 300│"), std::string::npos) << live;
  s.apply(core::RunFinished{});
  const std::string done = axis_line();
  EXPECT_NE(done.find(" 300│"), std::string::npos) << done;
  EXPECT_NE(done.find("│     1 "), std::string::npos) << done;  // from its first step
}

// Axis labels are round values, in the metric's unit.
TEST(Render, AxisLabelsAreRoundValues) {
  UiState s = machine_run();
  s.select(0);
  s.zoomed = true;
  std::string all;
  for (const std::string& r : draw(s, 80, 30)) all += r + "\n";
  EXPECT_EQ(all.find("3336785920"), std::string::npos);
  EXPECT_NE(all.find(" GB┤"), std::string::npos) << all;
}

// Spikes of one metric close together are one line with a count, in the
// strip and in the list; other alerts stay as they are.
TEST(Render, RepeatedSpikesAreFolded) {
  UiState s = machine_run();
  for (uint64_t step : {120, 150, 199})
    s.apply(core::Alert{core::AlertRecord{core::Severity::Warning,
                                          "train/loss spiked at step " + std::to_string(step) + " (z-score 5.0) — blip.",
                                          step}});
  auto rows = draw(s, 100, 30);
  EXPECT_NE(rows[rows.size() - 2].find("train/loss spiked at step 199 (z-score 5.0) — blip. (×3 since step 120)"),
            std::string::npos)
      << rows[rows.size() - 2];
  s.apply(alert("plain"));
  s.overlay = UiState::Overlay::Alerts;
  std::string all;
  for (const std::string& r : draw(s, 100, 30)) all += r + "\n";
  EXPECT_EQ(occurrences(all, "spiked at step"), 1u) << all;
  EXPECT_NE(all.find("(×3 since step 120)"), std::string::npos) << all;
  EXPECT_NE(all.find("plain"), std::string::npos) << all;
}

}  // namespace
}  // namespace ui_test
}  // namespace zilk::tui
