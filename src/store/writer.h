// JsonlWriter: owns a run's two line files, events.jsonl and metrics.jsonl.
//
// Line formats (UTF-8, one compact JSON document per line, "\n" ended):
//   events.jsonl   {"type":TAG,"data":PAYLOAD}
//   metrics.jsonl  {"step":S,"epoch":E,"phase":P,"values":{NAME:VALUE,...}}
// Both files are opened for appending (created 0666 before the umask) and
// buffered in 256 KiB each, so that a writer catching up on a stream writes
// few large pieces. Owned by the sink's writer thread.
//
// Every line carries the tag of the record it belongs to (one record may
// give a line in each file). lost_records() tells how many distinct records
// have a line that is not wholly in its file: the whole truth once the
// writer has failed or been flushed for the last time.
//
// After a failure, recover() forgets what did not reach the files and
// realigns them (BufferedAppender::realign): each file is cut back to its
// last whole line, and a file whose descriptor died (a network file system
// that lost its connection, a file replaced under it) is opened anew at its
// path, both files when either's did. A file system can lose lines it had
// taken (sshfs loses the writes in flight when its connection dies, after
// saying they were done): the writer keeps the ends and tags of the last
// kKeptLines lines or more that each file took, and marks of the older
// ones, so that it can tell exactly how many lines each file lost (past the
// kept lines by reading the file from a mark) and, within those kept, of
// which records (a lost line older than those counts as a record of its
// own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "store/batch_lines.h"
#include "store/fileio.h"

namespace zilk::store {

// What did not reach the two files: records (one that gives a line in each
// file counts once), and lines of each file.
struct Losses {
  uint64_t records = 0;
  uint64_t events = 0;  // lines of events.jsonl
  uint64_t rows = 0;    // lines of metrics.jsonl
  Losses& operator+=(const Losses& o) {
    records += o.records;
    events += o.events;
    rows += o.rows;
    return *this;
  }
};

class JsonlWriter {
 public:
  // Lines of each file whose ends and tags are kept after the file took
  // them, at least (see above).
  static constexpr size_t kKeptLines = 8192;

  static core::Result<JsonlWriter> create(const std::filesystem::path& run_dir);

  core::Status write_event(const core::Event& e, uint64_t tag = 0);
  core::Status write_metric(const core::MetricRecord& r, uint64_t tag = 0);
  // write_event, then write_metric: one record's two lines (a row whose
  // event line failed is counted as never handed to its file).
  core::Status write_event_with_row(const core::Event& e, const core::MetricRecord& r, uint64_t tag);
  // The batch's event line, then its row: the lines of write_event and
  // write_metric of the batch and its row, each number formatted once.
  core::Status write_laid_out(const LaidOutBatch& b, uint64_t tag = 0);
  // The same lines, with the numbers as the producer wrote them.
  core::Status write_formatted(const FormattedBatch& b, uint64_t tag = 0);
  // Flushes events.jsonl, then metrics.jsonl.
  core::Status flush();
  // Flushes both files, the second even when the first fails; returns the
  // first error.
  core::Status flush_both();

  // Records (by tag) with a line written here that has not reached its file.
  size_t lost_records() const;
  // After a failed write or flush: forgets what did not reach the files,
  // counting it, and realigns them (revive). Returns the losses. The record
  // tagged `watch` (when not 0) is not counted among the records lost (its
  // lines are, in their files): `watched` says whether a line of it was
  // lost.
  Losses recover(uint64_t watch = 0, bool* watched = nullptr);
  // Realigns both files with what they hold, adding to `lost` the lines
  // they turn out to have lost (and to `watched`, as for recover). Fails
  // when a file cannot be opened, looked at or cut back: nothing may be
  // written then (broken()) until a later call succeeds.
  core::Status revive(Losses& lost, uint64_t watch = 0, bool* watched = nullptr);
  bool broken() const { return broken_; }
  // The file of the last failed write or flush.
  const std::filesystem::path& failed_path() const { return failed_path_; }
  // Bytes that reached the two files since open: grows while writes succeed.
  uint64_t persisted() const { return events_.out.persisted() + metrics_.out.persisted(); }

 private:
  // A line handed to a file and not yet known to be in it: where it ends in
  // the file's accepted bytes, and its record's tag.
  struct Pending {
    uint64_t end;
    uint64_t tag;
  };
  // Lines of a file forgotten from `pending`: the last ends at `end`, and
  // `lines` lines end there or before (since open).
  struct Mark {
    uint64_t end;
    uint64_t lines;
  };
  struct File {
    BufferedAppender out;
    // Ascending `end`: pending[settled, size()) are not yet in the file;
    // those before are, the last kKeptLines or more of them kept. Once
    // 2 * kKeptLines have settled, all but the last kKeptLines are
    // forgotten (a mark remembers them), so a line costs no allocation once
    // the vector has grown.
    std::vector<Pending> pending;
    size_t settled = 0;
    uint64_t whole = 0;  // where the last line wholly in the file ends
    uint64_t forgotten = 0;  // lines settled and forgotten
    std::vector<Mark> marks{};  // ascending, one per forgetting
    // Lines never handed to the file: the record's line in the other file
    // failed first.
    uint64_t unhanded = 0;
    core::Status put(std::string_view line, uint64_t tag);
    // The same for a line of n bytes written at out.space().
    void put_in_place(size_t n, uint64_t tag);
    void settle();  // notes the lines the file has taken
    // Lines (since open) that end at or before `end`; reads the file when
    // `end` lies before the kept lines.
    core::Result<uint64_t> lines_to(uint64_t end) const;
  };

  JsonlWriter(BufferedAppender events, BufferedAppender metrics)
      : events_{std::move(events), {}},
        metrics_{std::move(metrics), {}},
        numbers_(std::make_unique<NumberCache>()) {}
  core::Status write_lines(const BatchLines& lines, const RowLayout& layout, uint64_t tag);
  // Realigns `f` and counts (into `lines`, `tags`, and `unknown` for lines
  // older than those kept) the lines it was found to have lost.
  core::Status realign(File& f, bool reopen, uint64_t& lines, std::vector<uint64_t>& tags, uint64_t& unknown);
  // Realigns both files and counts what they lost, with `tags` the lines
  // already found lost in this call.
  core::Status realign_both(Losses& lost, std::vector<uint64_t>& tags, uint64_t watch, bool* watched);
  bool broken_ = false;
  // Records counted lost since the last recover(), sorted: a record whose
  // two lines are found lost in two calls counts once.
  std::vector<uint64_t> counted_;
  core::Status note(core::Status st, const File& f) {
    if (!st) failed_path_ = f.out.path();
    return st;
  }
  File events_;
  File metrics_;
  std::filesystem::path failed_path_;
  std::string line_;  // serialisation buffer, reused per line
  std::vector<char> laid_out_;  // the same for laid-out lines, grown to the longest
  // A row repeats its event's values, and many values repeat from line to
  // line: each is formatted once.
  std::unique_ptr<NumberCache> numbers_;
};

}  // namespace zilk::store
