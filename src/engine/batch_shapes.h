// What a recorder (recorder.h) keeps about the shapes of the metric batches
// it meets, so that a batch shaped like the one before costs no work of its
// own (a training loop sends the same ids in the same order at every step):
//   - the row plan (rows.h): where each value of the batch goes in its row;
//   - the layouts of the writer's compact form (store/batch_lines.h), which
//     the sink keeps: the one of the current plan, and the last
//     kRecentLayouts made, for shapes that come back (training and
//     evaluation taking turns); past kMaxLayouts layouts or kMaxLayoutBytes
//     of their lines' room, a stream that keeps changing shapes gets the
//     plain form;
//   - the detector feeds: which detector takes which value of the batch.
// The layout and the feeds are worked out again only with a new row plan
// (other ids or another order, or names that may have changed: the
// caller's names version) or, for the feeds, other detectors.
//
// Thread safety: used by one thread (the recorder's driver).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/types.h"
#include "engine/rows.h"
#include "store/batch_lines.h"
#include "store/sink.h"

namespace zilk::engine {

class BatchShapes {
 public:
  static constexpr size_t kMaxLayouts = 4096;
  static constexpr size_t kMaxLayoutBytes = 16 << 20;
  static constexpr size_t kRecentLayouts = 16;

  // The row plan of `b`, made when the plan kept does not fit it (rows.h).
  template <class NameOf>
  const detail::RowPlan& plan(const core::MetricsBatch& b, NameOf&& name_of, uint64_t names_version) {
    return rows_.plan(b, name_of, names_version);
  }
  // The plain row of a metric event (a batch's by its plan).
  template <class NameOf>
  core::MetricRecord row(const core::Event& event, NameOf&& name_of, uint64_t names_version) {
    return rows_.row(event, name_of, names_version);
  }

  // The layout of `b`, the batch planned last, made in `sink` when the
  // plan is new and no recent layout of the same names fits; nothing when
  // the batch has more values than a laid-out batch holds, its plan has no
  // layout (past the bounds), or a value cannot be laid out.
  const store::RowLayout* layout_for(const core::MetricsBatch& b, uint64_t names_version, store::JsonlSink& sink) {
    if (b.values.size() > store::LaidOutBatch::kMaxValues) return nullptr;
    if (rows_.plans() != layout_plan_) find_layout(b, names_version, sink);
    if (!layout_ || !store::LaidOutBatch::fits(b, *layout_)) return nullptr;
    return layout_;
  }

  // A detector fed by a batch, with the index of its value in the batch.
  struct Feed {
    uint32_t detector;
    uint32_t at;
  };
  // The detectors that `b`, the batch planned last, feeds, in creation
  // order, each once at most (the first value of its metric).
  // `detector_ids[d]` is the metric detector d watches; `detector_on[d]`
  // false for one that is never fed.
  const std::vector<Feed>& feeds(const core::MetricsBatch& b, const std::vector<core::MetricId>& detector_ids,
                                 const std::vector<bool>& detector_on) {
    if (rows_.plans() != feeds_plan_ || detector_ids.size() != feeds_detectors_)
      make_feeds(b, detector_ids, detector_on);
    return feeds_;
  }
  // The detectors' settings changed: the feeds are worked out again.
  void detectors_changed() { feeds_detectors_ = SIZE_MAX; }

 private:
  void find_layout(const core::MetricsBatch& b, uint64_t names_version, store::JsonlSink& sink);
  void make_feeds(const core::MetricsBatch& b, const std::vector<core::MetricId>& detector_ids,
                  const std::vector<bool>& detector_on);

  RowBuilder rows_;

  uint64_t layout_plan_ = 0;                  // the plan layout_ was found for
  const store::RowLayout* layout_ = nullptr;  // kept by the sink; none past the bounds
  size_t layout_bytes_ = 0;
  struct RecentLayout {
    uint64_t names_version;
    const store::RowLayout* layout;
  };
  std::vector<RecentLayout> recent_layouts_;
  size_t next_recent_ = 0;
  std::vector<core::MetricId> ids_;              // of a layout being made
  std::vector<store::RowLayout::Entry> entries_;  // of a layout being made

  std::vector<Feed> feeds_;
  uint64_t feeds_plan_ = 0;
  size_t feeds_detectors_ = 0;  // detectors when feeds_ was made
};

}  // namespace zilk::engine
