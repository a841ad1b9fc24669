#include "store/writer.h"

namespace zilk::store {

core::Result<JsonlWriter> JsonlWriter::create(const std::filesystem::path& run_dir) {
  auto events = BufferedAppender::open(run_dir / "events.jsonl");
  if (!events) return events.error();
  auto metrics = BufferedAppender::open(run_dir / "metrics.jsonl");
  if (!metrics) return metrics.error();
  return JsonlWriter(std::move(*events), std::move(*metrics));
}

core::Status JsonlWriter::write_event(const core::Event& e) {
  line_.clear();
  core::append_json(line_, e);
  line_.push_back('\n');
  return events_.write(line_);
}

core::Status JsonlWriter::write_metric(const core::MetricRecord& r) {
  line_.clear();
  core::append_json(line_, r);
  line_.push_back('\n');
  return metrics_.write(line_);
}

core::Status JsonlWriter::flush() {
  ZILK_TRY(events_.flush());
  return metrics_.flush();
}

}  // namespace zilk::store
