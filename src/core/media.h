// What a run may record besides metric values: distributions, text samples
// and images (core/types.h), their bounds and the checks a recorder makes
// before it keeps one. Every check is on the bytes as they came: an image is
// never decoded, only its header read, so a file that would unpack into far
// more than it weighs (a decompression bomb) is refused by the size its
// header declares.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/types.h"

namespace zilk::core {

// Bounds of one item. A name is what a dashboard groups and an export names
// files by: 1 to kMaxMediaNameBytes bytes of UTF-8 without control
// characters or backslashes, whose '/'-separated parts are neither empty,
// "." nor "..".
inline constexpr size_t kMaxMediaNameBytes = 256;
inline constexpr size_t kMaxBuckets = 4096;
inline constexpr size_t kMaxTextBytes = 64 * 1024;
inline constexpr size_t kMaxImageBytes = 8 * 1024 * 1024;
inline constexpr uint64_t kMaxImageSide = 16384;
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 24;  // 64 MiB as RGBA
// Counts of a distribution stay exact as JSON numbers in any reader.
inline constexpr uint64_t kMaxDistributionCount = uint64_t{1} << 53;

// Each a reason the item is refused ("bucket edges do not ascend at 3"),
// naming what failed; nothing when it can be recorded.
std::optional<std::string> check_media_name(std::string_view name);
std::optional<std::string> check_distribution(const Distribution& d);
std::optional<std::string> check_text(const Text& t);

// What an image's header says: its format and dimensions.
struct ImageHeader {
  std::string_view format;  // "png" or "jpeg"
  uint64_t width = 0;
  uint64_t height = 0;
};
// Reads the header of PNG (signature and IHDR) or JPEG (SOI, then the frame
// header's segment) bytes, within their length.
Result<ImageHeader> read_image_header(std::string_view bytes);
// The checks of an image event from the wire: its bytes within
// kMaxImageBytes, a PNG or JPEG header whose dimensions are the event's and
// within kMaxImageSide and kMaxImagePixels. Gives the header when it passes.
Result<ImageHeader> check_image(const Image& image);
// The file extension of a format: "png", "jpg".
std::string_view image_extension(std::string_view format);

// A distribution of `values` in `buckets` equal buckets from their lowest
// finite value to their highest (a single value v: from v - 0.5 to v + 0.5);
// NaN and infinities are left out (also of the count). Fewer buckets when
// the range is too narrow for that many distinct edges.
Distribution bucket_values(std::string name, uint64_t step, std::span<const double> values, size_t buckets = 64);
// A distribution of counts already bucketed: its min and max are its outer
// edges, its sum the counts at their buckets' middles.
Distribution from_buckets(std::string name, uint64_t step, std::span<const double> edges,
                          std::span<const uint64_t> counts);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace zilk::core
