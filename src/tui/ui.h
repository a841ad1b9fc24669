// The dashboard's state and its screen.
//
// UiState is the bounded summary of one run that every frame is drawn from:
// events are folded into it one at a time (apply) and never kept. It is owned
// by one thread, the terminal loop; nothing here locks.
//
// render draws the whole screen from the state: stacked boxes (the header
// with the run's name, elapsed time, ETA and a line of the machine's figures;
// the value strip; a grid of charts; alerts), each a paragraph inside
// block(title). Metrics are shown in core::display_order (the training's
// groups, then sys/); values by core/format.h's rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/series.h"
#include "core/run_view.h"
#include "core/types.h"
#include "tui/media_panel.h"
#include "tui/screen.h"
#include "tui/widgets.h"

namespace zilk::tui {

// One metric's live series: its whole history, exact while short, thinned
// to chart columns once long.
using MetricView = core::MetricSeries;

using core::PhaseSpan;

struct Checkpoint {
  std::string label;  // checkpoint_label of the event's path
  uint64_t step = 0;
};

// The terminal keeps a checkpoint as the short label its chart title shows.
struct CheckpointLabels {
  using Mark = Checkpoint;
  static Checkpoint of(const core::Checkpoint& c);
  static uint64_t step(const Checkpoint& c) { return c.step; }
};

using core::LabelList;

struct UiLimits {
  size_t whole_points = 4096;  // samples of a metric held exactly; past that, thinned (RunLimits)
  size_t columns = 1024;       // the fewest columns a thinned history keeps
  size_t max_alerts = 1000;  // the alert list ("a") shows them all
  size_t max_markers = 512;  // phase changes kept, and separately checkpoints
};

// The run as the shared fold keeps it (metrics, phases, checkpoints, alerts,
// project, name, step, phase, status), and what only the terminal has: the
// selection, the overlays, pause, the baseline overlay.
class UiState : public core::RunFold<CheckpointLabels> {
 public:
  UiState() : UiState(UiLimits{}) {}
  explicit UiState(UiLimits limits);
  // A fresh state knowing the given labels (a later pair for the same id
  // replaces an earlier one).
  static UiState with_labels(const LabelList& labels, UiLimits limits = {});

  // Replaces the overlay series of a prior run.
  void set_baseline(std::vector<core::BaselineSeries> baseline);
  // Folds one event into the state. Never fails; values are kept as they
  // come (NaN), and a row whose step is below the previous one's cuts what
  // was recorded at that step or later (one history, no step twice).
  void apply(const core::Event& event);
  // Appends one sample of `id`, creating its view on first sight.
  void record(core::MetricId id, uint64_t step, double value);
  // Takes in what the source read before going live (see core::Backlog).
  void take_backlog(core::Backlog backlog);

  // Charts metric `index` (ignored past the last metric); from then on the
  // first chart is the user's choice, not the automatic one.
  void select(size_t index);
  // Selects the metric shown `k`-th (in shown_order).
  void select_shown(size_t k);
  // The next or previous metric as shown, wrapping around.
  void select_next();
  void select_prev();
  // Indices of metrics in the order they are shown (core::display_order of
  // their labels).
  std::vector<size_t> shown_order() const;
  // Index of the first metric whose label contains `text` (any case).
  std::optional<size_t> find_metric(std::string_view text) const;

  size_t whole_points() const { return limits().whole_points; }
  size_t max_alerts() const { return limits().max_alerts; }
  size_t max_markers() const { return limits().max_phases; }

  std::vector<core::BaselineSeries> baseline;  // a prior run, overlaid on the charts
  size_t selected = 0;  // written only by the loop, to an index below metrics.size()
  bool paused = false;
  // Set by the live source when the run's recorder stopped reporting.
  bool lost = false;

  // What is drawn over the chart, and the name typed after "/".
  enum class Overlay : uint8_t { None, Help, Alerts, Search, Texts };
  Overlay overlay = Overlay::None;
  std::string search;
  size_t selected_before_search = 0;
  // Until the user picks a metric, the selected chart is core::default_metric
  // (the first label containing "loss" outside sys/, else the first
  // training metric, else the first).
  bool user_selected = false;
  // The selected chart drawn over the whole chart area instead of the grid.
  bool zoomed = false;

  // The run's start (RUN_STARTED, seconds since the epoch, 0: unknown), its
  // length once it finished, and the wall clock of the frame being drawn
  // (set by the loop; 0: unknown), for the elapsed time in the header.
  double start_time_secs = 0;
  std::optional<double> duration_secs;
  double clock_secs = 0;
  // The name of the run directory watched (printable text), shown in the
  // header when the client gave the run no name; empty for a socket.
  std::string run_dir_name;
  // The run directory as the gallery command names it (printable text;
  // empty for a socket).
  std::string run_dir_path;
  // Distributions, texts and images (drawn below the charts once any came).
  MediaState media;

 private:
  // Points the chart at core::default_metric until the user chooses.
  void auto_select();
};

// The short name of a checkpoint path shown in chart titles: the name of the
// directory holding it (else the file stem, else the whole text), without a
// leading "phase<digits>" and its "-" or "_" separator.
std::string checkpoint_label(std::string_view path);

// The grid of charts for a chart area of `width` × `height` cells: a column
// per 80 cells of width and a row per 16 of height (at least one, at most
// four of each), so 2 × 2 fills a 160 × 48 screen and one chart an 80 × 24
// one.
struct GridShape {
  size_t cols = 1, rows = 1;
};
GridShape grid_shape(size_t width, size_t height);

// The bordered box of every screen region: warm-gray lines, the title in
// bold terracotta.
Block block(std::string title);

// Draws the whole screen from the state (reads it only).
void render(Frame& frame, const UiState& state);

}  // namespace zilk::tui
