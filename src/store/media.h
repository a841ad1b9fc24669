// Where a run keeps its images, and the count of what it recorded besides
// metric values.
//
// Layout: an image is the file media/<digest>.<ext> of its run directory
// (<digest> the SHA-256 of its bytes as 64 lower-case hex digits, <ext>
// "png" or "jpg"), written once whatever the number of events that refer
// to it, and replaced atomically (a reader sees the whole file or none).
// events.jsonl refers to it by its digest ("sha256:<hex>") and format.
//
// Thread safety: functions only; files are written by the one recorder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace zilk::store {

inline constexpr std::string_view kMediaDir = "media";
inline constexpr std::string_view kDigestPrefix = "sha256:";

// "media/<hex>.<ext>" for an image's digest ("sha256:<hex>") and format
// ("png", "jpeg"); nothing when the digest is not of that form or the format
// is another (a reader never follows a name it did not make).
std::optional<std::string> image_file_of(std::string_view digest, std::string_view format);

// Writes `bytes` as the run's image file `relative` (image_file_of),
// creating media/ when missing; a regular file already there with the same
// size is kept. media/ or the file being a symbolic link is refused. Errors
// name the path.
core::Status store_image(const std::filesystem::path& run_dir, std::string_view relative, std::string_view bytes);

// What one run may record besides metric values: items of every kind, and
// bytes of images and texts. What is past either is dropped and counted.
struct MediaLimits {
  static constexpr uint64_t kDefaultCount = 100000;
  static constexpr uint64_t kDefaultBytes = uint64_t{1} << 30;
  uint64_t max_count = kDefaultCount;
  uint64_t max_bytes = kDefaultBytes;
};

// What a run recorded besides metric values, as summary.json and
// heartbeat.json say under "media": items kept of each kind, the bytes of
// images and texts kept, and the items dropped (over a limit, or refused).
struct MediaCounts {
  uint64_t distributions = 0;
  uint64_t texts = 0;
  uint64_t images = 0;
  uint64_t bytes = 0;
  uint64_t dropped = 0;
  bool any() const { return distributions || texts || images || dropped; }
  core::JsonValue to_json() const;
  // From a "media" object; nothing when it is not one.
  static std::optional<MediaCounts> from_json(const core::JsonValue& v);
};

}  // namespace zilk::store
