#include "ingest/progress.h"

namespace zilk::ingest {

void ProgressEstimate::note(const core::Event& event) {
  if (const auto* started = event.get_if<core::RunStarted>()) {
    finished_ = false;
    estimate_.restart();
    estimate_.set_total(std::nullopt);
    const core::JsonValue& config = started->meta.config;
    if (!config.is_object()) return;
    if (const core::JsonValue* total = config.find("total_steps"); total && total->is_uint() && total->as_uint() > 0)
      estimate_.set_total(total->as_uint());
  } else if (event.get_if<core::RunFinished>()) {
    finished_ = true;
  }
}

}  // namespace zilk::ingest
