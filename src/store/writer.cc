/*
 * Turns records into JSON lines and appends them to two buffered files, keeping for each line its
 * end offset and tag until the file is known to hold it. Writes and flushes advance that
 * bookkeeping by comparing the end offsets with the bytes persisted, so a failure leaves behind
 * the lines that did not wholly arrive. After a failure the caller runs flush_both to save what it
 * can, then recover, before writing again.
 */
#include "store/writer.h"

#include <algorithm>
#include <vector>

namespace zilk::store {

namespace {
// Large enough that a fast stream reaches its files in large writes.
constexpr size_t kBuffer = 256 * 1024;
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
  // Noted even when the write failed, so that lost_records finds the failing line by its tag.
  pending.push_back(Pending{out.accepted(), tag});
  settle();
  return st;
}

// A line counts only once its last byte is persisted: with ends 100 and 250 and 200 bytes
// persisted, whole becomes 100 and the second line stays pending, so recover would cut the file
// back to 100.
void JsonlWriter::File::settle() {
  const uint64_t persisted = out.persisted();
  while (settled < pending.size() && pending[settled].end <= persisted) whole = pending[settled++].end;
  if (settled == pending.size()) {
    pending.clear();
    settled = 0;
  } else if (settled >= 4096 && 2 * settled >= pending.size()) {
    // Long between flushes: drop the settled half.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(settled));
    settled = 0;
  }
}

core::Status JsonlWriter::write_event(const core::Event& e, uint64_t tag) {
  line_.clear();
  append_json(line_, e, *numbers_);
  line_.push_back('\n');
  return note(events_.put(line_, tag), events_);
}

core::Status JsonlWriter::write_metric(const core::MetricRecord& r, uint64_t tag) {
  line_.clear();
  append_json(line_, r, *numbers_);
  line_.push_back('\n');
  return note(metrics_.put(line_, tag), metrics_);
}

core::Status JsonlWriter::write_laid_out(const LaidOutBatch& b, uint64_t tag) {
  return write_lines(BatchLines(b, *numbers_), *b.layout, tag);
}

core::Status JsonlWriter::write_formatted(const FormattedBatch& b, uint64_t tag) {
  return write_lines(BatchLines(b), *b.batch.layout, tag);
}

// Leaves settling to the next put or flush; until then lost_records also counts lines that may
// already be in the file.
void JsonlWriter::File::put_in_place(size_t n, uint64_t tag) {
  out.taken(n);
  pending.push_back(Pending{out.accepted(), tag});
}

core::Status JsonlWriter::write_lines(const BatchLines& lines, const RowLayout& layout, uint64_t tag) {
  // Each line goes straight into its file's buffer when that has the room;
  // else it is laid out here and written as any other line.
  auto put = [&](File& f, size_t room, auto write_line) -> core::Status {
    if (char* at = f.out.space(room)) {
      f.put_in_place(static_cast<size_t>(write_line(at) - at), tag);
      return core::ok();
    }
    if (laid_out_.size() < room) laid_out_.resize(room);
    char* const here = laid_out_.data();
    return note(f.put(std::string_view(here, write_line(here)), tag), f);
  };
  // If the event line fails, the row is not attempted; the shared tag still makes it one lost
  // record.
  ZILK_TRY(put(events_, layout.event_line_room(), [&](char* p) { return lines.write_event_line(p); }));
  return put(metrics_, layout.row_line_room(), [&](char* p) { return lines.write_row_line(p); });
}

core::Status JsonlWriter::flush() {
  core::Status st = note(events_.out.flush(), events_);
  events_.settle();
  // Stops before metrics.jsonl is flushed, so its lines stay pending for flush_both.
  if (!st) return st;
  st = note(metrics_.out.flush(), metrics_);
  metrics_.settle();
  return st;
}

core::Status JsonlWriter::flush_both() {
  core::Status first = note(events_.out.flush(), events_);
  events_.settle();
  core::Status second = note(metrics_.out.flush(), metrics_);
  metrics_.settle();
  return first ? second : first;
}

core::Result<size_t> JsonlWriter::recover() {
  // Counted first, because the loop clears the pending lines the count is made from.
  const size_t lost = lost_records();
  for (File* f : {&events_, &metrics_}) {
    f->settle();
    f->pending.clear();
    f->settled = 0;
    ZILK_TRY(f->out.cut_back(f->whole));
  }
  return lost;
}

size_t JsonlWriter::lost_records() const {
  // A record whose lines are missing from both files counts once.
  std::vector<uint64_t> tags;
  tags.reserve(events_.pending.size() - events_.settled + metrics_.pending.size() - metrics_.settled);
  for (const File* f : {&events_, &metrics_})
    for (size_t i = f->settled; i < f->pending.size(); ++i) tags.push_back(f->pending[i].tag);
  // Sorting brings equal tags together for unique: pending tags 7, 8 and 8, 9 give three lost
  // records.
  std::sort(tags.begin(), tags.end());
  return static_cast<size_t>(std::unique(tags.begin(), tags.end()) - tags.begin());
}

}  // namespace zilk::store
