#include "core/media.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/json.h"
#include "core/utf8.h"

namespace zilk::core {
namespace {

uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}
uint32_t be16(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 1])};
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

Result<ImageHeader> png_header(std::string_view b) {
  // Signature, then the IHDR chunk: length 13, "IHDR", width, height, ...
  if (b.size() < 8 + 8 + 13 || be32(b, 8) != 13 || b.substr(12, 4) != "IHDR")
    return ZilkError::message("PNG without its IHDR header");
  return ImageHeader{"png", be32(b, 16), be32(b, 20)};
}

Result<ImageHeader> jpeg_header(std::string_view b) {
  // Segments after SOI (FF D8): FF, a marker, then (but for the standalone
  // markers) a 2-byte length that counts itself. The frame header (SOF0 to
  // SOF15 but DHT C4, JPG C8, DAC CC) holds precision, height, width.
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<uint8_t>(b[at]) != 0xFF) return ZilkError::message("JPEG segment without its marker");
    const uint8_t marker = static_cast<uint8_t>(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan: no frame header first
    const uint32_t len = be16(b, at + 2);
    if (len < 2) return ZilkError::message("JPEG segment of impossible length");
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (len < 8 || at + 2 + 7 > b.size()) return ZilkError::message("JPEG frame header cut short");
      return ImageHeader{"jpeg", be16(b, at + 7), be16(b, at + 5)};
    }
    at += 2 + len;
  }
  return ZilkError::message("JPEG without a frame header");
}

}  // namespace

std::optional<std::string> check_media_name(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name.size() > kMaxMediaNameBytes)
    return "a name of " + std::to_string(name.size()) + " bytes (at most " + std::to_string(kMaxMediaNameBytes) +
           ")";
  if (!is_valid_utf8(name)) return "a name that is not UTF-8";
  std::string quoted;
  append_json_string(quoted, name);
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "the name " + quoted + ", which holds a control character";
    if (c == '\\') return "the name " + quoted + ", which holds a backslash";
  }
  size_t start = 0;
  while (true) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      return "the name " + quoted + ", which is not a relative path of named parts";
    if (end == name.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> check_distribution(const Distribution& d) {
  if (auto bad = check_media_name(d.name)) return bad;
  if (d.counts.empty()) return "a distribution without buckets";
  if (d.counts.size() > kMaxBuckets)
    return "a distribution of " + std::to_string(d.counts.size()) + " buckets (at most " +
           std::to_string(kMaxBuckets) + ")";
  if (d.edges.size() != d.counts.size() + 1)
    return "a distribution of " + std::to_string(d.counts.size()) + " buckets with " +
           std::to_string(d.edges.size()) + " edges (one more than its buckets)";
  for (size_t i = 0; i < d.edges.size(); ++i) {
    if (!std::isfinite(d.edges[i])) return "bucket edge " + std::to_string(i) + " is not a finite number";
    if (i > 0 && !(d.edges[i] > d.edges[i - 1]))
      return "bucket edges that do not ascend (edge " + std::to_string(i) + ", " + plain_number(d.edges[i]) +
             ", after " + plain_number(d.edges[i - 1]) + ")";
  }
  uint64_t total = 0;
  for (uint64_t c : d.counts) {
    if (c > kMaxDistributionCount - total) return "bucket counts whose sum is beyond 2^53";
    total += c;
  }
  if (d.count > kMaxDistributionCount) return "a value count beyond 2^53";
  if (total != d.count)
    return "bucket counts that sum to " + std::to_string(total) + " for a count of " + std::to_string(d.count);
  if (!std::isfinite(d.min) || !std::isfinite(d.max) || !std::isfinite(d.sum))
    return "a min, max or sum that is not a finite number";
  if (d.count > 0 && !(d.min <= d.max && d.min >= d.edges.front() && d.max <= d.edges.back()))
    return "a min and max (" + plain_number(d.min) + ", " + plain_number(d.max) + ") outside the buckets";
  return std::nullopt;
}

std::optional<std::string> check_text(const Text& t) {
  if (auto bad = check_media_name(t.name)) return bad;
  if (t.text.size() > kMaxTextBytes)
    return "a text of " + std::to_string(t.text.size()) + " bytes (at most " + std::to_string(kMaxTextBytes) + ")";
  if (!is_valid_utf8(t.text)) return "a text that is not UTF-8";
  return std::nullopt;
}

Result<ImageHeader> read_image_header(std::string_view b) {
  if (b.substr(0, kPngSignature.size()) == kPngSignature) return png_header(b);
  if (b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8 &&
      static_cast<uint8_t>(b[2]) == 0xFF)
    return jpeg_header(b);
  return ZilkError::message("bytes that are neither PNG nor JPEG");
}

Result<ImageHeader> check_image(const Image& image) {
  if (auto bad = check_media_name(image.name)) return ZilkError::message(*bad);
  if (const uint64_t size = std::max<uint64_t>(image.data.size(), image.size); size > kMaxImageBytes)
    return ZilkError::message("an image of " + std::to_string(size) + " bytes (at most " +
                              std::to_string(kMaxImageBytes) + ")");
  auto header = read_image_header(image.data);
  if (!header) return ZilkError::message("an image of " + header.error().to_string());
  if (header->width != image.width || header->height != image.height)
    return ZilkError::message("an image said to be " + std::to_string(image.width) + "x" +
                              std::to_string(image.height) + " whose " + std::string(header->format) +
                              " header says " + std::to_string(header->width) + "x" +
                              std::to_string(header->height));
  if (header->width == 0 || header->height == 0 || header->width > kMaxImageSide ||
      header->height > kMaxImageSide || header->width * header->height > kMaxImagePixels)
    return ZilkError::message("an image of " + std::to_string(header->width) + "x" +
                              std::to_string(header->height) + " pixels (at most " +
                              std::to_string(kMaxImageSide) + " a side and " + std::to_string(kMaxImagePixels) +
                              " in all)");
  return *header;
}

Distribution bucket_values(std::string name, uint64_t step, std::span<const double> values, size_t buckets) {
  Distribution d{std::move(name), step, {}, {}, 0, 0, 0, 0};
  double lo = INFINITY, hi = -INFINITY, sum = 0;
  uint64_t count = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    sum += v;
    ++count;
  }
  if (count == 0) {
    d.edges = {0, 1};
    d.counts = {0};
    return d;
  }
  d.min = lo, d.max = hi, d.sum = sum, d.count = count;
  if (!(hi > lo)) lo -= 0.5, hi += 0.5;
  size_t n = std::clamp<size_t>(buckets, 1, kMaxBuckets);
  for (;; n = std::max<size_t>(1, n / 2)) {
    d.edges.resize(n + 1);
    for (size_t i = 0; i < n; ++i) d.edges[i] = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n);
    d.edges[n] = hi;
    bool ascending = true;
    for (size_t i = 1; i <= n; ++i) ascending = ascending && d.edges[i] > d.edges[i - 1];
    if (ascending || n == 1) break;
  }
  d.counts.assign(n, 0);
  const double scale = static_cast<double>(n) / (hi - lo);
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    auto i = static_cast<size_t>(std::max(0.0, (v - lo) * scale));
    i = std::min(i, n - 1);
    // Rounding may put a value one bucket off its edges: the edges decide.
    while (i > 0 && v < d.edges[i]) --i;
    while (i + 1 < n && v >= d.edges[i + 1]) ++i;
    ++d.counts[i];
  }
  return d;
}

Distribution from_buckets(std::string name, uint64_t step, std::span<const double> edges,
                          std::span<const uint64_t> counts) {
  Distribution d{std::move(name), step, {edges.begin(), edges.end()}, {counts.begin(), counts.end()}, 0, 0, 0, 0};
  if (!edges.empty()) d.min = edges.front(), d.max = edges.back();
  for (size_t i = 0; i < counts.size(); ++i) {
    d.count += counts[i];
    if (i + 1 < edges.size()) d.sum += static_cast<double>(counts[i]) * (edges[i] + edges[i + 1]) / 2;
  }
  return d;
}

std::string_view image_extension(std::string_view format) { return format == "jpeg" ? "jpg" : "png"; }

// FIPS 180-4.
std::string sha256_hex(std::string_view bytes) {
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  auto block = [&](const unsigned char* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) | (uint32_t{p[4 * i + 2]} << 8) |
             uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  };
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t full = bytes.size() / 64 * 64;
  for (size_t i = 0; i < full; i += 64) block(data + i);
  unsigned char tail[128] = {};
  const size_t rest = bytes.size() - full;
  if (rest) std::memcpy(tail, data + full, rest);
  tail[rest] = 0x80;
  const size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t i = 0; i < tail_len; i += 64) block(tail + i);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint32_t v : h)
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xf]);
  return out;
}

}  // namespace zilk::core
