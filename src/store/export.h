// CSV export of a run's metric rows: one wide table with the columns step,
// epoch, phase, time, runtime, then one column per metric name in order of
// first appearance (top to bottom; within a row, names in ascending byte
// order). `time` is the row's wall-clock time (seconds since the Unix epoch),
// `runtime` that time less the run's start (run.meta's start_time_secs),
// rounded to the microsecond; either is empty where the row has no time
// (rows of older recorders) or the run no start. The training's rows and
// the recorder's samples of the machine (machine_row) are exported apart:
// one kind per export (CsvOptions), the columns those of the rows exported.
//
// Document: UTF-8, "," between fields, every record (header included) ended
// by a single line feed. Metric values are written as the shortest decimal
// that reads back to the same double, never with an exponent (1, 0.5,
// 0.0000001, -0); a value stored as null is written NaN; a metric a row lacks
// is an empty field. A field holding a comma, double quote, line feed or
// carriage return is quoted, inner double quotes doubled.
//
// Rows superseded by a rewind (see store/rewind.h) are left out, and so are
// columns only they held. The file is read twice (columns and rewinds, then
// rows; three times when it has a rewind), so memory holds only the column
// list and one row whatever the file's length. The export is of the rows the
// first pass found: rows appended since are left out. Into a file, a single
// pass mostly does (export_csv_file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "store/chunks.h"
#include "store/fileio.h"
#include "store/lines.h"

namespace zilk::store {

// A destination for exported bytes. Write failures are Io errors.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual core::Status write(std::string_view bytes) = 0;
};

// Appends to a string (tests, in-memory callers).
class StringSink final : public ByteSink {
 public:
  core::Status write(std::string_view bytes) override {
    out_.append(bytes);
    return core::ok();
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Buffered writer on a file descriptor it does not own (standard output, or
// a file the caller opened). Call flush() before relying on the bytes being
// written; the destructor does not flush.
class FdSink final : public ByteSink {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  explicit FdSink(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }
  // Writes through `file` (which must outlive the sink).
  explicit FdSink(ReplacementFile& file) : fd_(file.fd()), file_(&file) { buf_.reserve(kBufferSize); }
  core::Status write(std::string_view bytes) override;
  core::Status flush();

 private:
  core::Status write_out(std::string_view bytes);
  int fd_;
  ReplacementFile* file_ = nullptr;
  std::string buf_;
};

struct CsvOptions {
  // The machine's samples in place of the training's rows.
  bool system = false;
  // The run's start for `runtime`; nothing: run.meta's, beside the metrics
  // file (none without a run.meta that reads).
  std::optional<double> start{};
};

// Writes the header and one record per row of the metrics file at `path`
// (a run directory or the file itself) and returns the number of records
// written (the header not counted). A failure while scanning for columns
// leaves `out` untouched; a later failure leaves what was written so far.
// The file is read in ranges of `chunk` bytes on two threads; the bytes
// written are the same whatever the range size. A line that does not read is
// an error, unless `skipped` is given: such lines are then gone past and
// counted there (every export below takes it the same way).
core::Result<uint64_t> export_csv(const std::filesystem::path& path, ByteSink& out,
                                  uint64_t chunk = kChunkBytes, SkippedLines* skipped = nullptr,
                                  const CsvOptions& options = {});

// The same export into the file at `output`, which is replaced only once the
// export is complete (see ReplacementFile): a failure leaves a previous file
// as it was, and the metrics file itself is refused as the output. A
// regular file (or a new one) is written in a single read of the metrics
// file, the records laid out under the columns found so far. A rewind takes
// back the records it supersedes (the rows shown so far are in step order,
// so they are the last ones written) and the columns only they held.
// Should the columns end up other than the header's, the records are copied
// once more under the final header. Any other target (a device, a pipe) is
// written as it goes by export_csv.
core::Result<uint64_t> export_csv_file(const std::filesystem::path& path, const std::filesystem::path& output,
                                       uint64_t chunk = kChunkBytes, SkippedLines* skipped = nullptr,
                                       const CsvOptions& options = {});

// The same export into `fd`, which the caller opened (standard output). A
// regular file opened for writing, not for appending, is written from its
// offset in a single read, as export_csv_file writes (a copy of what was
// written goes to a file under $TMPDIR when the columns change), and is cut
// back to that offset on a failure. Anything else is written as it goes by
// export_csv. The descriptor stays open.
core::Result<uint64_t> export_csv_fd(const std::filesystem::path& path, int fd, uint64_t chunk = kChunkBytes,
                                     SkippedLines* skipped = nullptr, const CsvOptions& options = {});

// metrics.jsonl inside `path` when it is a directory, else `path` itself.
std::filesystem::path resolve_metrics(const std::filesystem::path& path);
// The other way: `path` when it is a directory, else the directory holding
// the file it names ("." for a bare file name).
std::filesystem::path run_dir_of(const std::filesystem::path& path);
// Whether `output` is there and is `file` itself (under another name too):
// an export into a run's metrics file would lose its rows.
bool is_the_file(const std::filesystem::path& output, const std::filesystem::path& file);

// The metric names of the file's training rows in column order.
core::Result<std::vector<std::string>> scan_columns(const std::filesystem::path& file);

// Line reader over the file (64 KiB buffer); opening failures are Io errors.
core::Result<LineReader> open_lines(const std::filesystem::path& file);

// Writes the fields through `escape`, separated by ",", then a line feed.
core::Status write_row(ByteSink& out, std::span<const std::string_view> fields);
// The same, appended to a string.
void append_row(std::string& out, std::span<const std::string_view> fields);

// A CSV field: the input itself when it needs no quoting (no copy), else an
// owned quoted copy.
class EscapedField {
 public:
  explicit EscapedField(std::string_view borrowed) : borrowed_(borrowed), owns_(false) {}
  explicit EscapedField(std::string owned) : owned_(std::move(owned)), owns_(true) {}
  std::string_view view() const { return owns_ ? std::string_view(owned_) : borrowed_; }
  bool copied() const { return owns_; }

 private:
  std::string_view borrowed_;
  std::string owned_;
  bool owns_;
};

EscapedField escape(std::string_view field);

// Copies `bytes` bytes of records from `fd` at `offset` to `out`, each
// record given `change` more empty fields (fewer when negative: they are
// empty); `name` names the file in errors.
core::Status copy_refitted(int fd, uint64_t offset, uint64_t bytes, int64_t change, ByteSink& out,
                           const std::filesystem::path& name);

// "TRAIN", "EVAL", "TEST", "CHECKPOINT" or "WARMUP".
std::string_view phase_str(core::Phase phase);

}  // namespace zilk::store
