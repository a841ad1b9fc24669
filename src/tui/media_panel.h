// The dashboard's view of a run's distributions, text samples and images.
//
// MediaState folds DISTRIBUTION, TEXT and IMAGE events into a bounded
// summary: per distribution name its percentile bands at every step (oldest
// dropped past kMaxBandPoints) and its newest buckets; the newest texts and
// images (at most kMaxTexts / kMaxImages, oldest dropped), images by name,
// step and size only (a terminal shows no pictures). Names come from the
// recorder, checked there; they are escaped for the terminal here.
//
// render_media draws the panel below the charts: the selected distribution
// as a braille band chart over steps (5-95 and 25-75 percentile bands and
// the median) beside its histogram at the newest step, the newest text in a
// box, the newest images with their steps and the command that opens the
// gallery. The dashboard draws it only when the run has such records, so a
// run of scalars alone looks as it always did.
//
// Owned by the terminal loop's thread, as UiState is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/types.h"
#include "tui/buffer.h"

namespace zilk::tui {

// The percentiles a band point holds, in order.
inline constexpr std::array<double, 5> kBandQuantiles = {0.05, 0.25, 0.5, 0.75, 0.95};

struct BandPoint {
  uint64_t step = 0;
  std::array<double, 5> q{};  // at kBandQuantiles
};

struct DistributionTrack {
  std::string name;
  std::deque<BandPoint> bands;  // in arrival order
  core::Distribution newest;    // the buckets of the newest one
};

struct TextSample {
  std::string name;
  uint64_t step = 0;
  std::string text;
};

struct ImageRef {
  std::string name;
  uint64_t step = 0;
  uint64_t width = 0, height = 0;
  std::string format;
};

// The value below which a fraction `q` (0 to 1) of a distribution's counts
// falls, read from its buckets (values spread evenly within a bucket). NaN
// when it has no counts or its edges do not fit its counts.
double bucket_quantile(const core::Distribution& d, double q);

class MediaState {
 public:
  static constexpr size_t kMaxBandPoints = 4096;
  static constexpr size_t kMaxDistributions = 256;
  static constexpr size_t kMaxTexts = 500;
  static constexpr size_t kMaxImages = 500;

  // Folds in a DISTRIBUTION, TEXT or IMAGE event; any other is ignored.
  void apply(const core::Event& event);
  bool empty() const { return distributions.empty() && texts.empty() && images.empty(); }
  // The next distribution name (wrapping around).
  void select_next();

  std::vector<DistributionTrack> distributions;  // in order of first arrival
  size_t selected = 0;                           // index into distributions
  std::deque<TextSample> texts;                  // oldest first
  std::deque<ImageRef> images;                   // oldest first
  uint64_t texts_seen = 0, images_seen = 0;      // including those dropped
};

// Draws the panel into `area`. `run_dir` is the run directory as the gallery
// command names it (printable text; empty: the command is left out).
void render_media(const MediaState& media, const std::string& run_dir, const Rect& area, Buffer& buf);

// The texts overlay ("t"): newest first, as many as fit `rows`, each its
// step, name and first line, cut at `width`.
std::vector<Line> text_list_lines(const MediaState& media, size_t rows, size_t width);

// The braille band chart of one distribution's track, `w` × `h` cells:
// cells holding the 25-75 band or the median in terracotta, cells of the
// 5-95 band alone in warm gray. Exposed for tests.
std::vector<Line> band_chart_lines(const DistributionTrack& track, size_t w, size_t h);
// Vertical block bars of the newest histogram, `w` × `h` cells.
std::vector<Line> histogram_lines(const core::Distribution& d, size_t w, size_t h);

}  // namespace zilk::tui
