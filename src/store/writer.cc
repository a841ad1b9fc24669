#include "store/writer.h"

#include <algorithm>
#include <vector>

namespace zilk::store {

namespace {
constexpr size_t kBuffer = 64 * 1024;
}  // namespace

core::Result<JsonlWriter> JsonlWriter::create(const std::filesystem::path& run_dir) {
  auto events = BufferedAppender::open(run_dir / "events.jsonl", kBuffer);
  if (!events) return events.error();
  auto metrics = BufferedAppender::open(run_dir / "metrics.jsonl", kBuffer);
  if (!metrics) return metrics.error();
  return JsonlWriter(std::move(*events), std::move(*metrics));
}

core::Status JsonlWriter::File::put(std::string_view line, uint64_t tag) {
  core::Status st = out.write(line);
  pending.push_back(Pending{out.accepted(), tag});
  settle();
  return st;
}

void JsonlWriter::File::settle() {
  const uint64_t persisted = out.persisted();
  while (!pending.empty() && pending.front().end <= persisted) pending.pop_front();
}

core::Status JsonlWriter::write_event(const core::Event& e, uint64_t tag) {
  line_.clear();
  core::append_json(line_, e, *numbers_);
  line_.push_back('\n');
  return events_.put(line_, tag);
}

core::Status JsonlWriter::write_metric(const core::MetricRecord& r, uint64_t tag) {
  line_.clear();
  core::append_json(line_, r, *numbers_);
  line_.push_back('\n');
  return metrics_.put(line_, tag);
}

core::Status JsonlWriter::write_laid_out(const core::LaidOutBatch& b, uint64_t tag) {
  const core::BatchLines lines(b, *numbers_);
  const size_t room = std::max(b.layout->event_line_room(), b.layout->row_line_room());
  if (laid_out_.size() < room) laid_out_.resize(room);
  char* const at = laid_out_.data();
  ZILK_TRY(events_.put(std::string_view(at, lines.write_event_line(at)), tag));
  return metrics_.put(std::string_view(at, lines.write_row_line(at)), tag);
}

core::Status JsonlWriter::flush() {
  core::Status st = events_.out.flush();
  events_.settle();
  if (!st) return st;
  st = metrics_.out.flush();
  metrics_.settle();
  return st;
}

core::Status JsonlWriter::flush_both() {
  core::Status first = events_.out.flush();
  events_.settle();
  core::Status second = metrics_.out.flush();
  metrics_.settle();
  return first ? second : first;
}

size_t JsonlWriter::lost_records() const {
  // A record whose lines are missing from both files counts once.
  std::vector<uint64_t> tags;
  tags.reserve(events_.pending.size() + metrics_.pending.size());
  for (const Pending& p : events_.pending) tags.push_back(p.tag);
  for (const Pending& p : metrics_.pending) tags.push_back(p.tag);
  std::sort(tags.begin(), tags.end());
  return static_cast<size_t>(std::unique(tags.begin(), tags.end()) - tags.begin());
}

}  // namespace zilk::store
