#include "tui/media_panel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tui/app.h"
#include "tui/input.h"
#include "tui/screen.h"
#include "tui/ui.h"

namespace zilk::tui {
namespace {

core::Distribution dist(std::string name, uint64_t step, std::vector<double> edges, std::vector<uint64_t> counts) {
  uint64_t n = 0;
  for (uint64_t c : counts) n += c;
  return core::Distribution{std::move(name), step, std::move(edges), std::move(counts), 0, 0, 0, n};
}

TEST(BucketQuantile, ReadsValuesSpreadWithinBuckets) {
  const auto d = dist("w", 0, {0, 1, 2, 3, 4}, {1, 8, 8, 1});  // 18 values
  struct Case {
    double q, want;
  };
  for (const Case& c : {Case{0.05, 0.9}, Case{0.25, 1.4375}, Case{0.5, 2.0}, Case{0.75, 2.5625},
                        Case{0.95, 3.1}, Case{0, 0}, Case{1, 4}}) {
    SCOPED_TRACE(c.q);
    EXPECT_NEAR(bucket_quantile(d, c.q), c.want, 1e-12);
  }
  // Empty buckets are skipped over, not interpolated into.
  EXPECT_DOUBLE_EQ(bucket_quantile(dist("w", 0, {0, 1, 2, 3}, {0, 0, 4}), 0.5), 2.5);
  // Nothing to read: no counts, or edges that do not fit the counts.
  EXPECT_TRUE(std::isnan(bucket_quantile(dist("w", 0, {0, 1}, {0}), 0.5)));
  EXPECT_TRUE(std::isnan(bucket_quantile(dist("w", 0, {0, 1}, {1, 2}), 0.5)));
  EXPECT_TRUE(std::isnan(bucket_quantile(dist("w", 0, {}, {}), 0.5)));
}

TEST(MediaState, KeepsBandsPerNameAndTheNewestItemsBounded) {
  MediaState m;
  EXPECT_TRUE(m.empty());
  m.apply(core::Event{core::Metric{core::MetricId{0}, 1.0, 1}});
  EXPECT_TRUE(m.empty());
  m.apply(core::Event{dist("a", 1, {0, 1}, {2})});
  m.apply(core::Event{dist("b", 1, {0, 1}, {2})});
  m.apply(core::Event{dist("a", 2, {0, 2}, {2})});
  ASSERT_EQ(m.distributions.size(), 2u);
  EXPECT_EQ(m.distributions[0].bands.size(), 2u);
  EXPECT_EQ(m.distributions[0].newest.step, 2u);
  EXPECT_DOUBLE_EQ(m.distributions[0].bands[1].q[2], 1.0);  // median of [0, 2]
  m.select_next();
  m.select_next();
  EXPECT_EQ(m.selected, 0u);  // wraps
  for (uint64_t i = 0; i < MediaState::kMaxTexts + 5; ++i) m.apply(core::Event{core::Text{"t", i, "x"}});
  EXPECT_EQ(m.texts.size(), MediaState::kMaxTexts);
  EXPECT_EQ(m.texts.front().step, 5u);
  EXPECT_EQ(m.texts_seen, MediaState::kMaxTexts + 5);
  m.apply(core::Event{core::Image{"img", 7, 4, 3, "", "png", 10, "sha256:00"}});
  ASSERT_EQ(m.images.size(), 1u);
  EXPECT_EQ(m.images[0].width, 4u);
}

std::string text_of(const Line& line) {
  std::string s;
  for (const Span& sp : line) s += sp.text;
  return s;
}

TEST(MediaPanel, HistogramBarsAreMeansOfTheirBuckets) {
  // Four buckets on four columns, two rows of eighths.
  auto rows = histogram_lines(dist("h", 0, {0, 1, 2, 3, 4}, {0, 4, 0, 8}), 4, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text_of(rows[0]), "   █");
  EXPECT_EQ(text_of(rows[1]), " █ █");
  // Eight equal buckets on four columns: every column the same height
  // (a sum of two buckets would not be).
  rows = histogram_lines(dist("h", 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {3, 3, 3, 3, 3, 3, 3, 3}), 4, 1);
  EXPECT_EQ(text_of(rows[0]), "████");
  // One count among many still shows.
  rows = histogram_lines(dist("h", 0, {0, 1, 2}, {1, 1000}), 2, 1);
  EXPECT_EQ(text_of(rows[0]), "▁█");
}

TEST(MediaPanel, BandChartColoursTheMiddleBandApart) {
  // A narrow distribution at step 0, a wide one at step 10: the wide one's
  // 5-95 band reaches rows its 25-75 band does not.
  MediaState m;
  m.apply(core::Event{dist("w", 0, {4, 5, 6}, {50, 50})});
  m.apply(core::Event{dist("w", 10, {0, 4, 5, 10}, {10, 80, 10})});
  const auto lines = band_chart_lines(m.distributions[0], 4, 4);
  ASSERT_EQ(lines.size(), 4u);
  bool gray = false, terracotta = false;
  for (const Line& l : lines)
    for (const Span& sp : l) {
      if (sp.style.fg == kWarmGray && sp.text.find_first_not_of("\xe2\xa0\x80") != std::string::npos) gray = true;
      if (sp.style.fg == kTerracotta) terracotta = true;
    }
  EXPECT_TRUE(gray);
  EXPECT_TRUE(terracotta);
  // The top row's last column holds the wide distribution's upper 5-95 end
  // (7.5), well above its 25-75 band (to 4.8): a gray cell.
  const Span& last = lines[0].back();
  EXPECT_EQ(last.style.fg, kWarmGray);
  EXPECT_NE(last.text.substr(last.text.size() - 3), "\u2800");
  // Nothing drawn for a size of nothing.
  EXPECT_TRUE(band_chart_lines(m.distributions[0], 0, 4).empty());
}

std::vector<std::string> draw(const UiState& s, uint16_t w, uint16_t h) {
  TestBackend backend(w, h);
  Terminal term(backend);
  EXPECT_TRUE(term.draw([&](Frame& f) { render(f, s); }));
  return backend.rows();
}

bool has(const std::vector<std::string>& rows, const std::string& text) {
  for (const auto& r : rows)
    if (r.find(text) != std::string::npos) return true;
  return false;
}

UiState media_state() {
  UiState s = UiState::with_labels({{core::MetricId{0}, "loss"}});
  s.run_dir_path = "/runs/demo-1";
  for (uint64_t step = 1; step <= 20; ++step) {
    s.apply(core::Event{core::Metric{core::MetricId{0}, 1.0 / static_cast<double>(step), step}});
    s.apply(core::Event{dist("grad/w", step, {-1, 0, 1}, {step, 20 - step + 1})});
  }
  s.apply(core::Event{core::Text{"eval/sample", 10, "first sample"}});
  s.apply(core::Event{core::Text{"eval/sample", 20, "the cat sat\nline two \x1b[31mred"}});
  s.apply(core::Event{core::Image{"samples/gen", 15, 64, 32, "", "png", 100, "sha256:00"}});
  return s;
}

TEST(MediaPanel, ShownBelowTheChartsOnlyWhenTheRunHasMedia) {
  const UiState s = media_state();
  const auto rows = draw(s, 160, 48);
  std::string all;
  for (const auto& r : rows) all += r + "\n";
  EXPECT_TRUE(has(rows, "┌ grad/w")) << all;
  EXPECT_TRUE(has(rows, "steps 1-20")) << all;
  EXPECT_TRUE(has(rows, "step 20  n=21")) << all;  // the newest histogram
  EXPECT_TRUE(has(rows, "eval/sample  step 20")) << all;
  EXPECT_TRUE(has(rows, "│the cat sat")) << all;
  EXPECT_TRUE(has(rows, "│line two \\u{1b}[31mred")) << all;  // escaped, not sent to the terminal
  EXPECT_FALSE(has(rows, "first sample")) << all;          // only the newest in the box
  EXPECT_TRUE(has(rows, "samples/gen  step 15  64×32")) << all;
  // The gallery's command, its path on a line of its own when the column
  // is too narrow for both.
  EXPECT_TRUE(has(rows, "gallery: zilk web --run-dir   │")) << all;
  EXPECT_TRUE(has(rows, "│/runs/demo-1")) << all;
  EXPECT_TRUE(has(rows, "┌ loss (latest 0.05)")) << all;  // the chart is still there
  EXPECT_TRUE(has(rows, "no alerts — all calm")) << all;

  // Without media the same metrics draw as they always did.
  UiState plain = UiState::with_labels({{core::MetricId{0}, "loss"}});
  for (uint64_t step = 1; step <= 20; ++step)
    plain.apply(core::Event{core::Metric{core::MetricId{0}, 1.0 / static_cast<double>(step), step}});
  UiState copy = plain;
  copy.apply(core::Event{core::RunFinished{}});  // an event that is no media leaves it out too
  const auto plain_rows = draw(plain, 160, 48);
  EXPECT_FALSE(has(plain_rows, "grad/w"));
  EXPECT_FALSE(has(plain_rows, "Images"));
  EXPECT_FALSE(has(draw(copy, 160, 48), "Images"));

  // A screen too short for the panel keeps its charts.
  EXPECT_FALSE(has(draw(s, 80, 20), "grad/w"));
}

TEST(MediaPanel, KeysListTextsAndCycleDistributions) {
  UiState s = media_state();
  s.apply(core::Event{dist("act/x", 3, {0, 1}, {5})});
  auto key = [&](char c) { return apply_action(s, action_for(Key{Key::Kind::Char, static_cast<char32_t>(c)})); };
  EXPECT_TRUE(has(draw(s, 160, 48), "grad/w  ·  1 of 2  ·  d: next"));
  key('d');
  EXPECT_TRUE(has(draw(s, 160, 48), "act/x  ·  2 of 2  ·  d: next"));
  key('t');
  ASSERT_EQ(s.overlay, UiState::Overlay::Texts);
  const auto rows = draw(s, 160, 48);
  std::string all;
  for (const auto& r : rows) all += r + "\n";
  EXPECT_TRUE(has(rows, "Texts, newest first (2)")) << all;
  // Newest first, each its first line.
  size_t newest = std::string::npos, older = std::string::npos;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find("step 20") != std::string::npos && rows[i].find("the cat sat") != std::string::npos) newest = i;
    if (rows[i].find("step 10") != std::string::npos && rows[i].find("first sample") != std::string::npos) older = i;
  }
  ASSERT_NE(newest, std::string::npos) << all;
  ASSERT_NE(older, std::string::npos) << all;
  EXPECT_LT(newest, older);
  EXPECT_FALSE(has(rows, "line two")) << all;
  apply_action(s, action_for(Key{Key::Kind::Esc, 0}));
  EXPECT_EQ(s.overlay, UiState::Overlay::None);
  // A run without texts has no list to open.
  UiState plain;
  apply_action(plain, action_for(Key{Key::Kind::Char, U't'}));
  EXPECT_EQ(plain.overlay, UiState::Overlay::None);
}

}  // namespace
}  // namespace zilk::tui
