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

class JsonlWriter {
 public:
  static core::Result<JsonlWriter> create(const std::filesystem::path& run_dir);

  core::Status write_event(const core::Event& e, uint64_t tag = 0);
  core::Status write_metric(const core::MetricRecord& r, uint64_t tag = 0);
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
  // After a failed write or flush: cuts each file back to the end of its
  // last whole line (so that no part line is left for the next to join),
  // forgets what did not reach the files, and returns how many records that
  // was. The writer may then write again. Fails only when a file cannot be
  // cut.
  core::Result<size_t> recover();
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
  struct File {
    BufferedAppender out;
    // Ascending `end`: pending[settled, size()) are not yet in the file. The
    // vector is emptied, keeping its room, whenever all have settled (at
    // every flush), so a line costs no allocation.
    std::vector<Pending> pending;
    size_t settled = 0;
    uint64_t whole = 0;  // where the last line wholly in the file ends
    core::Status put(std::string_view line, uint64_t tag);
    // The same for a line of n bytes written at out.space().
    void put_in_place(size_t n, uint64_t tag);
    void settle();  // forgets the lines the file has taken
  };

  JsonlWriter(BufferedAppender events, BufferedAppender metrics)
      : events_{std::move(events), {}},
        metrics_{std::move(metrics), {}},
        numbers_(std::make_unique<NumberCache>()) {}
  core::Status write_lines(const BatchLines& lines, const RowLayout& layout, uint64_t tag);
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
