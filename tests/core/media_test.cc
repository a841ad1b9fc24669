#include "core/media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/decode.h"
#include "test_util.h"

namespace zilk::core {
namespace media_test {
namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The head of a PNG: signature and IHDR (zilk reads no further).
std::string png(uint32_t w, uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x02\x00\x00\x00", 5) + be32(0);
}

// SOI, an APP0 segment, then a baseline frame header.
std::string jpeg(uint16_t w, uint16_t h) {
  std::string b("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  b += std::string("\xFF\xC0\x00\x11\x08", 5);
  b += {static_cast<char>(h >> 8), static_cast<char>(h), static_cast<char>(w >> 8), static_cast<char>(w)};
  b += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return b;
}

Distribution good_distribution() { return Distribution{"grad/w", 3, {0, 1, 2}, {2, 1}, 0.5, 1.5, 2.5, 3}; }

TEST(Sha256, KnownDigests) {
  // FIPS 180-4 examples, and lengths at the padding's edges.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha256_hex(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

TEST(ImageHeader, ReadsPngAndJpegDimensions) {
  auto p = read_image_header(png(640, 480));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->format, "png");
  EXPECT_EQ(p->width, 640u);
  EXPECT_EQ(p->height, 480u);
  auto j = read_image_header(jpeg(320, 200));
  ASSERT_TRUE(j) << j.error().to_string();
  EXPECT_EQ(j->format, "jpeg");
  EXPECT_EQ(j->width, 320u);
  EXPECT_EQ(j->height, 200u);
}

// Every hostile item is refused with a reason naming what failed; the good
// ones pass.
TEST(MediaChecks, RefuseHostileItemsNamingWhy) {
  struct Case {
    const char* what;
    std::optional<std::string> why;  // nothing: accepted
    const char* want;                // in the reason
  };
  auto dist = [](auto change) {
    Distribution d = good_distribution();
    change(d);
    return check_distribution(d);
  };
  auto text = [](std::string name, std::string t) { return check_text(Text{std::move(name), 0, std::move(t)}); };
  auto image = [](std::string bytes, uint64_t w, uint64_t h, std::string name = "samples/gen") {
    Image i;
    i.name = std::move(name);
    i.width = w;
    i.height = h;
    i.data = std::move(bytes);
    auto r = check_image(i);
    return r ? std::nullopt : std::optional<std::string>(r.error().to_string());
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"a good distribution", dist([](Distribution&) {}), ""},
      {"edges that fall", dist([](Distribution& d) { d.edges = {0, 2, 1}; }), "do not ascend"},
      {"equal edges", dist([](Distribution& d) { d.edges = {0, 1, 1}; }), "do not ascend"},
      {"a NaN edge", dist([&](Distribution& d) { d.edges[1] = nan; }), "not a finite number"},
      {"edges for other buckets", dist([](Distribution& d) { d.edges = {0, 1}; }), "one more than its buckets"},
      {"no buckets", dist([](Distribution& d) { d.edges = {0}, d.counts = {}; }), "without buckets"},
      {"too many buckets",
       dist([](Distribution& d) {
         d.counts.assign(kMaxBuckets + 1, 0);
         d.edges.resize(kMaxBuckets + 2);
         for (size_t i = 0; i < d.edges.size(); ++i) d.edges[i] = static_cast<double>(i);
         d.count = 0;
       }),
       "at most 4096"},
      {"counts that overflow",
       dist([](Distribution& d) { d.counts = {UINT64_MAX, 2}, d.count = 1; }), "beyond 2^53"},
      {"counts that do not add up", dist([](Distribution& d) { d.count = 4; }), "sum to 3 for a count of 4"},
      {"a NaN sum", dist([&](Distribution& d) { d.sum = nan; }), "not a finite number"},
      {"a min outside", dist([](Distribution& d) { d.min = -1; }), "outside the buckets"},
      {"a plain text", text("eval/sample", "ok \xC3\xA9"), ""},
      {"text that is not UTF-8", text("eval/sample", "bad \xC3("), "not UTF-8"},
      {"text too long", text("eval/sample", std::string(kMaxTextBytes + 1, 'x')), "at most 65536"},
      {"a name that climbs", text("../../etc/passwd", "x"), "not a relative path"},
      {"an absolute name", text("/etc/passwd", "x"), "not a relative path"},
      {"an empty part", text("a//b", "x"), "not a relative path"},
      {"a dot part", text("a/./b", "x"), "not a relative path"},
      {"a trailing slash", text("a/", "x"), "not a relative path"},
      {"a backslash", text("a\\..\\b", "x"), "backslash"},
      {"a control character", text("a\nb", "x"), "control character"},
      {"an empty name", text("", "x"), "empty name"},
      {"a long name", text(std::string(300, 'n'), "x"), "at most 256"},
      {"a good png", image(png(64, 32), 64, 32), ""},
      {"a good jpeg", image(jpeg(64, 32), 64, 32), ""},
      {"a gif", image("GIF89a\x01\x00\x01\x00", 1, 1), "neither PNG nor JPEG"},
      {"a png cut short", image(png(4, 4).substr(0, 20), 4, 4), "IHDR"},
      {"a jpeg without a frame", image(std::string("\xFF\xD8\xFF\xD9", 4), 1, 1), "without a frame header"},
      {"a jpeg segment past its end", image(std::string("\xFF\xD8\xFF\xE0\xFF\xFF", 6), 1, 1), "frame header"},
      {"dimensions that lie", image(png(64, 32), 32, 64), "said to be 32x64 whose png header says 64x32"},
      {"zero width", image(png(0, 32), 0, 32), "pixels"},
      {"a side too long", image(png(20000, 1), 20000, 1), "at most 16384 a side"},
      {"a decompression bomb", image(png(16384, 16384), 16384, 16384), "16384x16384 pixels"},
      {"an image name that climbs", image(png(1, 1), 1, 1, "../x"), "not a relative path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.want == '\0') {
      EXPECT_FALSE(c.why) << *c.why;
    } else {
      ASSERT_TRUE(c.why);
      EXPECT_NE(c.why->find(c.want), std::string::npos) << *c.why;
    }
  }
}

TEST(MediaChecks, AnImageTooLargeIsRefusedByItsSizeAlone) {
  Image i;
  i.name = "big";
  i.width = i.height = 1;
  i.size = kMaxImageBytes + 1;  // the bytes themselves were never copied
  auto r = check_image(i);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("8388609 bytes"), std::string::npos) << r.error().to_string();
}

// Whatever the values, the buckets pass the recorder's checks and hold every
// finite value once.
TEST(BucketValues, EveryFiniteValueInOneBucketThatTheChecksTake) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<double>> inputs = {
      {},
      {std::nan(""), INFINITY},
      {5},
      {1e16, 1e16 + 2, 1e16 + 4},  // too narrow for 64 distinct edges
      {-1, 0, 1, 1, 1, std::nan("")},
      {std::numeric_limits<double>::lowest() / 4, std::numeric_limits<double>::max() / 4},
  };
  for (int n = 0; n < 50; ++n) {
    std::vector<double> v(1 + rng() % 2000);
    std::normal_distribution<double> normal(static_cast<double>(rng() % 100), 1 + static_cast<double>(rng() % 10));
    for (double& x : v) x = normal(rng);
    inputs.push_back(std::move(v));
  }
  for (const auto& values : inputs) {
    SCOPED_TRACE(values.size());
    const Distribution d = bucket_values("w", 1, values);
    EXPECT_FALSE(check_distribution(d)) << *check_distribution(d);
    uint64_t finite = 0;
    for (double x : values) finite += std::isfinite(x) ? 1 : 0;
    EXPECT_EQ(d.count, finite);
    for (size_t b = 0; b < d.counts.size(); ++b) {
      uint64_t in = 0;
      for (double x : values)
        if (x >= d.edges[b] && (x < d.edges[b + 1] || (b + 1 == d.counts.size() && x <= d.edges[b + 1]))) ++in;
      EXPECT_EQ(d.counts[b], in) << "bucket " << b;
    }
  }
  EXPECT_EQ(bucket_values("w", 0, std::vector<double>(10, 1.0)).counts.size(), 64u);
}

TEST(MediaEvents, LinesReadBackAsWritten) {
  Image ref;
  ref.name = "gen";
  ref.step = 9;
  ref.width = 4;
  ref.height = 2;
  ref.format = "png";
  ref.size = 123;
  ref.digest = "sha256:" + std::string(64, 'a');
  const Event events[] = {Event(good_distribution()), Event(Text{"s", 2, "line\n\"quoted\" é"}), Event(ref)};
  for (const Event& e : events) {
    SCOPED_TRACE(e.tag());
    auto back = event_from_json(to_json(e));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, e);
  }
  EXPECT_EQ(to_json(events[2]),
            "{\"type\":\"IMAGE\",\"data\":{\"name\":\"gen\",\"step\":9,\"width\":4,\"height\":2,\"format\":\"png\","
            "\"size\":123,\"digest\":\"sha256:" +
                std::string(64, 'a') + "\"}}");
}

TEST(MediaEvents, FromTheWire) {
  const std::string bytes = png(2, 3);
  testing::Mp image;
  image.map(2).str("type").str("IMAGE").str("data").map(5);
  image.str("name").str("gen").str("step").uint(4).str("width").uint(2).str("height").uint(3);
  image.str("data").bin(bytes);
  auto e = event_from_msgpack(image.bytes());
  ASSERT_TRUE(e) << e.error().to_string();
  const Image* i = e->get_if<Image>();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->data, bytes);
  EXPECT_EQ(i->size, bytes.size());
  EXPECT_TRUE(check_image(*i));

  // Text as bytes is taken for the recorder to check; tags by index too.
  testing::Mp text;
  text.array(2).uint(11).array(3).str("s").uint(1).bin("\xFF\xFE");
  auto t = event_from_msgpack(text.bytes());
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_TRUE(t->get_if<Text>());
  EXPECT_TRUE(check_text(*t->get_if<Text>()));
  // Its line (which the recorder never writes) is still JSON that reads back.
  const std::string line = to_json(*t);
  auto back = event_from_json(line);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(to_json(*back), line);

  testing::Mp dist;
  dist.map(2).str("type").str("DISTRIBUTION").str("data").array(8).str("w").uint(0);
  dist.array(2).dbl(0).dbl(1).array(1).sint(-1).dbl(0).dbl(1).dbl(0).uint(0);
  auto d = event_from_msgpack(dist.bytes());
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().to_string().find("integer `-1`, expected u64"), std::string::npos) << d.error().to_string();

  testing::Mp no_data;
  no_data.map(2).str("type").str("IMAGE").str("data").map(4);
  no_data.str("name").str("gen").str("step").uint(4).str("width").uint(2).str("height").uint(3);
  auto n = event_from_msgpack(no_data.bytes());
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().to_string().find("missing field `data`"), std::string::npos);
}

}  // namespace
}  // namespace media_test
}  // namespace zilk::core
