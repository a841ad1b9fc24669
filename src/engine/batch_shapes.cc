#include "engine/batch_shapes.h"

namespace zilk::engine {

// A recent layout of the same shape and names serves again, or a new one is
// made while the bounds allow.
void BatchShapes::find_layout(const core::MetricsBatch& b, uint64_t names_version, store::JsonlSink& sink) {
  layout_plan_ = rows_.plans();
  layout_ = nullptr;
  for (const RecentLayout& recent : recent_layouts_)
    if (recent.names_version == names_version && recent.layout->fits(b)) layout_ = recent.layout;
  if (layout_ || sink.layouts() >= kMaxLayouts || layout_bytes_ >= kMaxLayoutBytes) return;
  ids_.clear();
  for (const auto& pair : b.values) ids_.push_back(pair.first);
  entries_.clear();
  for (const auto& slot : rows_.current_plan()) entries_.push_back({*slot.name, slot.at});
  layout_ = &sink.add_layout(ids_, entries_);
  layout_bytes_ += layout_->event_line_room() + layout_->row_line_room();
  const RecentLayout made{names_version, layout_};
  if (recent_layouts_.size() < kRecentLayouts) {
    recent_layouts_.push_back(made);
  } else {
    recent_layouts_[next_recent_++ % kRecentLayouts] = made;
  }
}

// Which detector takes which value depends on the ids in order and on the
// detectors only.
void BatchShapes::make_feeds(const core::MetricsBatch& b, const std::vector<core::MetricId>& detector_ids,
                             const std::vector<bool>& detector_on) {
  feeds_plan_ = rows_.plans();
  feeds_detectors_ = detector_ids.size();
  feeds_.clear();
  for (uint32_t d = 0; d < detector_ids.size(); ++d) {
    if (!detector_on[d]) continue;
    for (uint32_t i = 0; i < b.values.size(); ++i) {
      if (b.values[i].first == detector_ids[d]) {
        feeds_.push_back({d, i});
        break;
      }
    }
  }
}

}  // namespace zilk::engine
