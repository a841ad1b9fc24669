// What every live view of a run (the terminal dashboard, the browser
// dashboard, the sources that feed them) shares besides the event types: the
// names of metric ids a source learned before its first event, and RunView,
// the one fold of a run's events into what the views show.
//
// RunView keeps, per metric, its whole history as a ThinSeries (exact while
// short, thinned to chart columns once long, so a run of any length costs
// bounded memory) with its newest samples exact, the phase spans, the newest
// alerts and the newest CRITICAL one, the run's project, name and status.
// Every ring drops from its oldest end at the view's limits. Every row
// stands as it came, a step lower than the one before included (an
// evaluation logged at its epoch); only a RUN_RESUMED event (a continued
// run's history going on from an earlier step, which a run directory's
// reader sends) cuts what was recorded at that step or later, so the view
// holds the run's one history. RunFold adds the checkpoints, kept in the
// form each view draws them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/series.h"
#include "core/thin.h"
#include "core/types.h"

namespace zilk::core {

// Metric names by id, as a run directory's rows name them (a later pair for
// the same id replaces an earlier one).
using LabelList = std::vector<std::pair<MetricId, std::string>>;

// A phase that began when the view's step was `step`.
struct PhaseSpan {
  uint64_t step = 0;
  Phase phase = Phase::Train;
};

// How much of a run a view keeps.
struct RunLimits {
  size_t whole_points = 4096;   // samples of a metric held exactly before its history is thinned
  size_t newest_points = 4096;  // of a thinned history, the newest samples still held exactly
  size_t columns = 1024;        // the fewest chart columns a thinned history keeps
  size_t max_alerts = 1000;
  size_t max_phases = 512;
  size_t max_checkpoints = 512;
};

// One metric's live series: its whole history (see RunLimits).
struct MetricSeries {
  MetricId id;
  std::string label;
  double latest = 0;
  ThinSeries history;
};

// When a run reached a step, as its rows record it (seconds since the Unix
// epoch).
struct StepTime {
  uint64_t step = 0;
  double secs = 0;
};

// The recorded times of a run's training rows as marks: the first row's,
// then one each time the recorded clock has moved on a spacing since the
// last mark (1 s, doubled whenever kMaxMarks are held, every other mark then
// let go) or the step went back, and always the newest row's (held apart
// until the next mark): a timeline of bounded size, exact at every mark.
class StepClock {
 public:
  static constexpr size_t kMaxMarks = 65536;
  void add(uint64_t step, double secs) {
    if (marks_.empty() || secs - marks_.back().secs >= every_ || step < marks_.back().step ||
        secs < marks_.back().secs) {
      if (marks_.size() >= kMaxMarks) {
        size_t kept = 0;
        for (size_t i = 0; i < marks_.size(); i += 2) marks_[kept++] = marks_[i];
        marks_.resize(kept);
        every_ *= 2;
      }
      marks_.push_back({step, secs});
      newest_.reset();
    } else {
      newest_ = StepTime{step, secs};
    }
  }
  // The marks with the newest row's last.
  std::vector<StepTime> marks() const {
    std::vector<StepTime> out = marks_;
    if (newest_) out.push_back(*newest_);
    return out;
  }
  bool empty() const { return marks_.empty(); }

 private:
  std::vector<StepTime> marks_;
  std::optional<StepTime> newest_;
  double every_ = 1.0;
};

// What a source read of a run before it went live (a run directory's
// backlog): every metric's whole history, held as the view that asked for it
// holds one (its RunLimits), where the rows stood, and the run's other events
// in the order they came. A view takes it in before its first live event.
struct Backlog {
  struct Metric {
    MetricId id;
    ThinSeries history;
  };
  // The training rows' recorded times (machine samples left out: they stand
  // at the last training step at a later time).
  StepClock clock;
  std::deque<Metric> metrics;  // in order of first sample (a deque: never moved as it grows)
  std::optional<uint64_t> step;  // the highest of the rows' steps, when there was one
  uint32_t epoch = 0;
  Phase phase = Phase::Train;
  std::vector<Event> events;  // besides the rows' values
};

// A rewind the last event made (RUN_RESUMED): what was recorded at `step` or
// later was cut. `fresh_phases` spans had begun after the previous row; they
// open the history that goes on at `step` and were kept, moved to it.
struct Rewind {
  uint64_t step = 0;
  size_t fresh_phases = 0;
};

// Cuts step-ordered phase spans back to before `cut`, keeping the newest
// `fresh` ones at step `cut` (see Rewind). Returns how many were removed.
size_t cut_phases(std::deque<PhaseSpan>& spans, uint64_t cut, size_t fresh);

class RunView {
 public:
  // Folds one event in. Never fails; values are kept as they come (NaN, any
  // label). Returns the rewind the event made (a RUN_RESUMED), else null
  // (valid until the next event).
  const Rewind* apply(const Event& event) {
    // Inline for the one event a run sends most: a single value.
    if (const auto* m = event.get_if<Metric>()) {
      begin_row(m->step);
      record(m->id, m->step, m->value);
      return nullptr;
    }
    return apply_rest(event);
  }
  // Appends one sample of `id` at `at`, creating its series on first sight
  // (labelled from `labels`, else "m<id>"). Rewinds are the caller's
  // (apply's) concern.
  void record(MetricId id, uint64_t at, double value);

  const RunLimits& limits() const { return limits_; }

  std::string project;
  std::optional<std::string> run_name;  // the name its client gave the run
  uint64_t step = 0;                    // the highest of the rows' steps (since a rewind)
  Phase phase = Phase::Train;
  bool phase_known = false;             // a PHASE_CHANGE was seen
  bool finished = false;
  // In order of first sample; a deque, so that a new metric never moves
  // (or, as a history is not moved without allocating, copies) the others.
  std::deque<MetricSeries> metrics;
  std::deque<AlertRecord> alerts;       // oldest first
  // The newest CRITICAL alert, shown until a newer CRITICAL one arrives.
  std::optional<AlertRecord> last_critical;
  std::deque<PhaseSpan> phases;         // oldest first
  std::map<MetricId, std::string> labels;
  uint64_t labels_version = 0;          // bumped by every name registered
  uint64_t rewinds = 0;                 // rewinds seen

 protected:
  explicit RunView(RunLimits limits) : limits_(limits) {}
  // Labels known before the first event; a later pair for an id wins.
  void learn(const LabelList& labels);
  // Takes in a backlog's histories and where its rows stood, into a view
  // that has no metric yet; its events are the caller's to apply, through
  // the caller's own apply.
  void take_histories(Backlog& backlog);

 private:
  // Starts a metric row at `at`.
  void begin_row(uint64_t at) {
    step = std::max(step, at);
    phases_since_row_ = 0;
  }
  const Rewind* rewind_to(uint64_t at);
  void cut_series(MetricSeries& m, uint64_t cut) const;
  const Rewind* apply_rest(const Event& event);

  RunLimits limits_;
  size_t phases_since_row_ = 0;
  Rewind last_rewind_;
  // metrics' index by metric id (kNone: none yet); rows of thousands of
  // values find their series without a search.
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> index_;
};

// The steps of checkpoints, as a view that draws only where they are keeps
// them (a Marks policy of RunFold).
struct CheckpointSteps {
  using Mark = uint64_t;
  static uint64_t of(const Checkpoint& c) { return c.step; }
  static uint64_t step(uint64_t s) { return s; }
};

// RunView with the run's checkpoints, each kept as Marks::of makes it
// (Marks::step gives back its step), at most RunLimits::max_checkpoints.
// A rewind cuts those at its step or later.
template <class Marks>
class RunFold : public RunView {
 public:
  using Mark = typename Marks::Mark;

  const Rewind* apply(const Event& event) {
    if (const auto* c = event.get_if<Checkpoint>()) {
      checkpoints.push_back(Marks::of(*c));
      while (checkpoints.size() > limits().max_checkpoints) checkpoints.pop_front();
      return nullptr;
    }
    const Rewind* rewind = RunView::apply(event);
    if (rewind)
      std::erase_if(checkpoints, [&](const Mark& m) { return Marks::step(m) >= rewind->step; });
    return rewind;
  }

  std::deque<Mark> checkpoints;  // oldest first

 protected:
  using RunView::RunView;
};

}  // namespace zilk::core
