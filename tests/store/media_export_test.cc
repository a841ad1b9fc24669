// Reading media back from a run's events.jsonl, which anyone may have
// written: the exports follow no name or digest out of their directories.
#include "store/media_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/media.h"
#include "store/media.h"
#include "test_util.h"

namespace zilk::store {
namespace media_export_test {
namespace {

namespace fs = std::filesystem;

TEST(ImageFileOf, OnlyNamesItMade) {
  const std::string hex(64, 'b');
  EXPECT_EQ(image_file_of("sha256:" + hex, "png"), "media/" + hex + ".png");
  EXPECT_EQ(image_file_of("sha256:" + hex, "jpeg"), "media/" + hex + ".jpg");
  for (const std::string& digest : {std::string("sha256:../../../../etc/passwd"), "sha256:" + std::string(63, 'b') + "/",
                                    "sha256:" + std::string(64, 'B'), "md5:" + hex, std::string("sha256:")})
    EXPECT_FALSE(image_file_of(digest, "png")) << digest;
  EXPECT_FALSE(image_file_of("sha256:" + hex, "../png"));
}

TEST(ExportImages, LeavesOutWhatPointsElsewhereAndCopiesTheRest) {
  testing::TempDir dir;
  const fs::path run = dir.path() / "run";
  const std::string good = "good image bytes";
  const std::string hex = core::sha256_hex(good);
  testing::write_under(run, "media/" + hex + ".png", good);
  testing::write_text(dir.path() / "secret", "not yours");
  auto image = [&](const std::string& name, uint64_t step, const std::string& digest) {
    return "{\"type\":\"IMAGE\",\"data\":{\"name\":\"" + name + "\",\"step\":" + std::to_string(step) +
           ",\"width\":1,\"height\":1,\"format\":\"png\",\"size\":3,\"digest\":\"" + digest + "\"}}\n";
  };
  testing::write_text(run / "events.jsonl",
                      "{\"type\":\"METRICS_BATCH\",\"data\":{\"step\":0,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":[]}}\n" +
                          image("gen", 1, "sha256:" + hex) + image("gen", 1, "sha256:" + hex) +
                          image("../../escape", 2, "sha256:" + hex) + image("gen", 3, "sha256:../../secret") +
                          image("gen", 4, "sha256:" + std::string(64, 'c')) +
                          "{\"type\":\"TEXT\",\"data\":{\"name\":\"t\",\"step\":5,\"text\":\"a,b\"}}\n");
  const fs::path out = dir.path() / "out";
  auto done = export_images(run, out);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->copied, 2u);
  EXPECT_EQ(done->left_out, 3u);
  EXPECT_EQ(testing::read_text(out / "gen/1.png"), good);
  EXPECT_EQ(testing::read_text(out / "gen/1_2.png"), good);
  EXPECT_FALSE(fs::exists(dir.path() / "escape.png"));
  EXPECT_FALSE(fs::exists(out / "gen/3.png"));

  StringSink texts;
  auto n = export_texts(run, texts, TextFormat::Csv);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(texts.str(), "name,step,text\nt,5,\"a,b\"\n");
}

TEST(ReadMedia, ABadMediaLineIsAnErrorNamingItUnlessSkipped) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "events.jsonl",
                      "{\"type\":\"TEXT\",\"data\":{\"name\":\"t\",\"step\":1,\"text\":\"a\"}}\n"
                      "{\"type\":\"TEXT\",\"data\":{\"name\":\"t\",\"step\":\"two\"}}\n"
                      "{\"type\":\"TEXT\",\"data\":{\"name\":\"t\",\"step\":3,\"text\":\"c\"}}\n"
                      "{\"type\":\"TEXT\",\"data\":{\"name\":\"t\",\"st");  // still being written
  StringSink out;
  auto failed = export_texts(dir.path(), out, TextFormat::JsonLines);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("events.jsonl"), std::string::npos) << failed.error().to_string();
  EXPECT_NE(failed.error().to_string().find("line 2"), std::string::npos) << failed.error().to_string();
  SkippedLines skipped;
  StringSink kept;
  auto n = export_texts(dir.path(), kept, TextFormat::JsonLines, &skipped);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(kept.str(), "{\"name\":\"t\",\"step\":1,\"text\":\"a\"}\n{\"name\":\"t\",\"step\":3,\"text\":\"c\"}\n");
  EXPECT_EQ(skipped.count, 1u);
}

// A run of metric rows alone, with no event log, has no media (its exports
// are empty); a log file named itself that is not there is an error.
TEST(ReadMedia, ARunWithoutAnEventLogHasNone) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "metrics.jsonl", "{\"step\":0,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{}}\n");
  StringSink out;
  auto texts = export_texts(dir.path(), out, TextFormat::Csv);
  ASSERT_TRUE(texts) << texts.error().to_string();
  EXPECT_EQ(*texts, 0u);
  EXPECT_EQ(out.str(), "name,step,text\n");
  StringSink dists;
  auto d = export_distributions(dir.path(), dists);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(*d, 0u);
  auto images = export_images(dir.path(), dir.path() / "out");
  ASSERT_TRUE(images) << images.error().to_string();
  EXPECT_EQ(images->copied, 0u);
  StringSink named;
  auto missing = export_texts(dir.path() / "events.jsonl", named, TextFormat::Csv);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("events.jsonl"), std::string::npos);
}

}  // namespace
}  // namespace media_export_test
}  // namespace zilk::store
