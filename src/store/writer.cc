#include "store/writer.h"

#include <algorithm>
#include <iterator>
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

void JsonlWriter::File::settle() {
  const uint64_t persisted = out.persisted();
  while (settled < pending.size() && pending[settled].end <= persisted) whole = pending[settled++].end;
  if (settled < 2 * kKeptLines) return;
  const size_t n = settled - kKeptLines;
  forgotten += n;
  marks.push_back(Mark{pending[n - 1].end, forgotten});
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  settled -= n;
}

core::Result<uint64_t> JsonlWriter::File::lines_to(uint64_t end) const {
  if (marks.empty() || end >= marks.back().end) {
    // Among the kept lines (all settled when asked).
    const auto kept = std::upper_bound(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(settled), end,
                                       [](uint64_t e, const Pending& p) { return e < p.end; });
    return forgotten + static_cast<uint64_t>(kept - pending.begin());
  }
  // Before the kept lines: from the last mark at or before `end`, the file
  // tells.
  const auto after = std::upper_bound(marks.begin(), marks.end(), end,
                                      [](uint64_t e, const Mark& m) { return e < m.end; });
  const Mark from = after == marks.begin() ? Mark{0, 0} : *(after - 1);
  auto counted = out.count_lines(from.end, end);
  if (!counted) return counted.error();
  return from.lines + *counted;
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

core::Status JsonlWriter::write_event_with_row(const core::Event& e, const core::MetricRecord& r, uint64_t tag) {
  if (auto st = write_event(e, tag); !st) {
    ++metrics_.unhanded;
    return st;
  }
  return write_metric(r, tag);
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
  if (auto st = put(events_, layout.event_line_room(), [&](char* p) { return lines.write_event_line(p); }); !st) {
    ++metrics_.unhanded;
    return st;
  }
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

Losses JsonlWriter::recover(uint64_t watch, bool* watched) {
  counted_.clear();
  Losses lost;
  std::vector<uint64_t> tags;
  for (File* f : {&events_, &metrics_}) {
    f->settle();
    (f == &events_ ? lost.events : lost.rows) += f->pending.size() - f->settled + f->unhanded;
    for (size_t i = f->settled; i < f->pending.size(); ++i) tags.push_back(f->pending[i].tag);
    f->pending.resize(f->settled);
    f->unhanded = 0;
  }
  // A file that cannot be realigned now is broken, and tried again later.
  (void)realign_both(lost, tags, watch, watched);
  return lost;
}

core::Status JsonlWriter::revive(Losses& lost, uint64_t watch, bool* watched) {
  std::vector<uint64_t> tags;
  return realign_both(lost, tags, watch, watched);
}

core::Status JsonlWriter::realign_both(Losses& lost, std::vector<uint64_t>& tags, uint64_t watch, bool* watched) {
  // The two files live side by side: when either's descriptor died, so did
  // the other's most likely (one connection), and it may have lost lines it
  // took as well.
  const bool reopen = broken_ || events_.out.dead() || metrics_.out.dead();
  uint64_t unknown = 0;
  core::Status st = note(realign(events_, reopen, lost.events, tags, unknown), events_);
  if (st) st = note(realign(metrics_, reopen, lost.rows, tags, unknown), metrics_);
  broken_ = !st;
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  if (const auto it = std::lower_bound(tags.begin(), tags.end(), watch); watch != 0 && it != tags.end() && *it == watch) {
    if (watched) *watched = true;
    tags.erase(it);
  }
  // Each record once, also when its other line was found lost before.
  std::vector<uint64_t> fresh;
  std::set_difference(tags.begin(), tags.end(), counted_.begin(), counted_.end(), std::back_inserter(fresh));
  // Lines older than those kept are of records no longer known: each
  // counts as one (at most as many as were lost).
  lost.records += fresh.size() + unknown;
  std::vector<uint64_t> all;
  std::merge(counted_.begin(), counted_.end(), fresh.begin(), fresh.end(), std::back_inserter(all));
  counted_ = std::move(all);
  return st;
}

core::Status JsonlWriter::realign(File& f, bool reopen, uint64_t& lines, std::vector<uint64_t>& tags,
                                  uint64_t& unknown) {
  auto end = f.out.realign(f.whole, reopen);
  if (!end) return end.error();
  if (*end >= f.whole) return core::ok();
  // The file lost lines it had taken: those that ended past `end`.
  auto kept = f.lines_to(*end);
  if (!kept) return kept.error();
  const uint64_t before = f.forgotten + f.settled;
  lines += before - *kept;
  if (*kept >= f.forgotten) {
    const size_t keep = static_cast<size_t>(*kept - f.forgotten);
    for (size_t i = keep; i < f.settled; ++i) tags.push_back(f.pending[i].tag);
    f.pending.resize(keep);
  } else {
    for (size_t i = 0; i < f.settled; ++i) tags.push_back(f.pending[i].tag);
    unknown += f.forgotten - *kept;
    f.pending.clear();
    while (!f.marks.empty() && f.marks.back().end >= *end) f.marks.pop_back();
    f.forgotten = *kept;
    f.marks.push_back(Mark{*end, *kept});
  }
  f.settled = f.pending.size();
  f.whole = *end;
  return core::ok();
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
