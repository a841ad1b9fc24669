// Distributions, texts and images through the in-process engine
// (include/zilk/zilk.h): what lands in the run directory, what is refused
// and counted, and that nothing else of the run is lost for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/decode.h"
#include "core/media.h"
#include "store/media.h"
#include "store/meta.h"
#include "test_util.h"
#include "zilk/zilk.h"

namespace zilk {
namespace media_embed_test {
namespace {

namespace fs = std::filesystem;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string png(uint32_t w, uint32_t h, std::string tail = "pixels") {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x02\x00\x00\x00", 5) + be32(0) + tail;
}

struct Recorded {
  std::vector<core::Event> media;
  std::vector<uint64_t> row_steps;
  store::MediaCounts counts;
};

Recorded read_run(const fs::path& run_dir) {
  Recorded r;
  for (const std::string& line : testing::read_lines(run_dir / "events.jsonl")) {
    auto e = core::event_from_json(line, {.null_as_nan = true});
    if (!e) {
      ADD_FAILURE() << line << ": " << e.error().to_string();
      continue;
    }
    if (e->is<core::Distribution>() || e->is<core::Text>() || e->is<core::Image>()) r.media.push_back(*e);
  }
  for (const std::string& line : testing::read_lines(run_dir / "metrics.jsonl")) {
    auto row = core::metric_record_from_json(line, {.null_as_nan = true});
    if (row) r.row_steps.push_back(row->step);
  }
  auto summary = store::read_summary(run_dir / "summary.json");
  if (!summary) {
    ADD_FAILURE() << summary.error().to_string();
  } else if (auto m = store::MediaCounts::from_json(summary->media)) {
    r.counts = *m;
  }
  return r;
}

class EmbeddedMedia : public ::testing::Test {
 protected:
  Result<zilk::Run> start(uint64_t max_count = 100000, uint64_t max_bytes = uint64_t{1} << 30) {
    RunConfig c;
    c.project = "media";
    c.log_dir = dir_.path();
    c.metrics = {"loss"};
    c.media_max_count = max_count;
    c.media_max_bytes = max_bytes;
    return zilk::Run::start(std::move(c));
  }
  testing::TempDir dir_;
};

TEST_F(EmbeddedMedia, EachKindIsRecordedAndImagesAreFilesNamedByContent) {
  auto run = start();
  ASSERT_TRUE(run) << run.error().message();
  const MetricId loss = run->register_metric("loss");
  const std::vector<double> values = {0.1, 0.2, 0.2, 0.9, std::nan("")};
  const std::string image = png(3, 2);
  for (int step = 0; step < 3; ++step) {
    run->emit({{loss, 1.0 / (step + 1)}});
    EXPECT_FALSE(run->log_histogram("grad/w", values));
    EXPECT_FALSE(run->log_text("eval/sample", "step " + std::to_string(step) + ": \xC3\xA9"));
    EXPECT_FALSE(run->log_image("samples/gen", image));
  }
  const std::vector<double> edges = {0, 1, 2};
  const std::vector<uint64_t> counts = {4, 6};
  EXPECT_FALSE(run->log_histogram("pre", edges, counts, 7));
  ASSERT_TRUE(run->finish().ok());

  const Recorded r = read_run(run->run_dir());
  ASSERT_EQ(r.media.size(), 10u);
  const auto* d = r.media[0].get_if<core::Distribution>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "grad/w");
  EXPECT_EQ(d->step, 0u);  // the step of the emit before it
  EXPECT_EQ(d->count, 4u);  // NaN left out
  EXPECT_EQ(d->counts.size(), 64u);
  EXPECT_EQ(d->min, 0.1);
  EXPECT_EQ(d->max, 0.9);
  const auto* t = r.media[4].get_if<core::Text>();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "step 1: \xC3\xA9");
  EXPECT_EQ(t->step, 1u);
  const auto* i = r.media[8].get_if<core::Image>();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->step, 2u);
  EXPECT_EQ(i->width, 3u);
  EXPECT_EQ(i->height, 2u);
  EXPECT_EQ(i->size, image.size());
  EXPECT_EQ(i->digest, "sha256:" + core::sha256_hex(image));
  const auto file = store::image_file_of(i->digest, i->format);
  ASSERT_TRUE(file);
  EXPECT_EQ(testing::read_text(run->run_dir() / *file), image);
  // One file for the three images of the same bytes, and no temporary left.
  EXPECT_EQ(std::distance(fs::directory_iterator(run->run_dir() / "media"), fs::directory_iterator()), 1);
  const auto* p = r.media[9].get_if<core::Distribution>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->step, 7u);
  EXPECT_EQ(p->count, 10u);
  EXPECT_EQ(r.counts.distributions, 4u);
  EXPECT_EQ(r.counts.texts, 3u);
  EXPECT_EQ(r.counts.images, 3u);
  EXPECT_EQ(r.counts.dropped, 0u);
  EXPECT_EQ(r.row_steps, (std::vector<uint64_t>{0, 1, 2}));
}

// Each hostile item is dropped and counted; the metric rows, the other
// media and the run's end are all there.
TEST_F(EmbeddedMedia, HostileItemsAreCountedDropsAndNothingElseIsLost) {
  auto run = start();
  ASSERT_TRUE(run) << run.error().message();
  const MetricId loss = run->register_metric("loss");
  struct Case {
    const char* what;
    std::function<void(zilk::Run&)> log;
  };
  const std::vector<double> falling = {0, 2, 1};
  const std::vector<uint64_t> two = {1, 1};
  const std::vector<uint64_t> overflow = {UINT64_MAX, UINT64_MAX};
  const std::vector<double> edges = {0, 1, 2};
  const std::string bomb = png(16384, 16384);
  const Case cases[] = {
      {"edges that do not ascend", [&](zilk::Run& r) { r.log_histogram("h", falling, two); }},
      {"counts that overflow", [&](zilk::Run& r) { r.log_histogram("h", edges, overflow); }},
      {"text that is not UTF-8", [](zilk::Run& r) { r.log_text("t", "\xFF\xFE bad"); }},
      {"not an image", [](zilk::Run& r) { r.log_image("i", "GIF89a not a png"); }},
      {"a decompression bomb", [&](zilk::Run& r) { r.log_image("i", bomb); }},
      {"an image too large", [](zilk::Run& r) { r.log_image("i", png(2, 2, std::string(core::kMaxImageBytes, 'x'))); }},
      {"a name that climbs", [](zilk::Run& r) { r.log_image("../../escape", png(1, 1)); }},
      {"a name with a backslash", [](zilk::Run& r) { r.log_text("a\\b", "x"); }},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    run->emit({{loss, static_cast<double>(k)}});
    cases[k].log(*run);
    run->log_text("good", cases[k].what);
  }
  ASSERT_TRUE(run->finish().ok());
  const Recorded r = read_run(run->run_dir());
  EXPECT_EQ(r.counts.dropped, std::size(cases));
  EXPECT_EQ(r.counts.texts, std::size(cases));
  ASSERT_EQ(r.media.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].what);
    const auto* t = r.media[k].get_if<core::Text>();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, cases[k].what);
    EXPECT_EQ(t->step, k);
  }
  EXPECT_EQ(r.row_steps.size(), std::size(cases));
  // Nothing was written outside the run directory, nor any image file.
  EXPECT_FALSE(fs::exists(run->run_dir().parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(run->run_dir() / "media"));
  auto summary = store::read_summary(run->run_dir() / "summary.json");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->dropped, 0u);  // refused, not lost
}

TEST_F(EmbeddedMedia, PastTheRunsLimitsItemsAreDroppedAndCounted) {
  struct Case {
    const char* what;
    uint64_t max_count, max_bytes;
    uint64_t kept;
  };
  const Case cases[] = {
      {"by count", 3, uint64_t{1} << 30, 3},
      {"by bytes", 100, 25, 2},  // texts of 10 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = start(c.max_count, c.max_bytes);
    ASSERT_TRUE(run) << run.error().message();
    for (int k = 0; k < 6; ++k) run->log_text("t", "0123456789", k);
    const MetricId loss = run->register_metric("loss");
    run->emit({{loss, 1.0}});
    ASSERT_TRUE(run->finish().ok());
    const Recorded r = read_run(run->run_dir());
    EXPECT_EQ(r.media.size(), c.kept);
    EXPECT_EQ(r.counts.texts, c.kept);
    EXPECT_EQ(r.counts.dropped, 6 - c.kept);
    EXPECT_EQ(r.row_steps.size(), 1u);
  }
}

}  // namespace
}  // namespace media_embed_test
}  // namespace zilk
