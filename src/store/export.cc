#include "store/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/fd.h"
#include "core/json.h"
#include "core/json_put.h"
#include "store/chunks.h"
#include "store/fileio.h"
#include "store/meta.h"
#include "store/rewind.h"

namespace zilk::store {
namespace {

bool needs_quoting(std::string_view field) {
  return field.find_first_of(",\"\n\r") != std::string_view::npos;
}

// Whether the export takes `row`: the machine's samples or the rest.
bool kept(const MetricRow& row, const CsvOptions& options) { return machine_row(row) == options.system; }

// The options with the run's start, from run.meta beside `file` unless given.
CsvOptions with_start(const std::filesystem::path& file, CsvOptions options) {
  if (!options.start) {
    std::error_code ec;
    const std::filesystem::path meta = file.parent_path() / "run.meta";
    if (std::filesystem::exists(meta, ec)) {
      if (auto m = read_run_meta(meta); m && core::valid_time(m->start_time_secs)) options.start = m->start_time_secs;
    }
  }
  return options;
}

}  // namespace

core::Status FdSink::write_out(std::string_view bytes) {
  if (file_ != nullptr) return file_->write(bytes);
  return core::write_all(fd_, bytes);
}

core::Status FdSink::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kBufferSize) {
    ZILK_TRY(flush());
    if (bytes.size() >= kBufferSize) return write_out(bytes);
  }
  buf_.append(bytes);
  return core::ok();
}

core::Status FdSink::flush() {
  if (buf_.empty()) return core::ok();
  auto st = write_out(buf_);
  buf_.clear();
  return st;
}

std::filesystem::path resolve_metrics(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return path / "metrics.jsonl";
  return path;
}

bool is_the_file(const std::filesystem::path& output, const std::filesystem::path& file) {
  struct stat out {}, in {};
  return ::stat(output.c_str(), &out) == 0 && ::stat(file.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
         in.st_ino == out.st_ino;
}

std::filesystem::path run_dir_of(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return path;
  return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

core::Result<LineReader> open_lines(const std::filesystem::path& file) { return LineReader::open(file); }

namespace {

// Metric names of the rows a reader shows, in column order, and the file's
// history.
struct ColumnScan {
  std::vector<std::string> names;
  RewindScan rewinds;
};

// What one range of the file holds, for the column scan.
struct ScanPart {
  uint64_t from = 0, to = 0;
  std::vector<std::string> names;  // in order of first appearance in the range
  uint64_t lines = 0;              // lines starting in it
  bool failed = false;
  SkippedLines skipped;
};

// Reads the range's rows (those `rows` shows) into a part.
template <class Rows>
ScanPart scan_part(Rows rows, uint64_t from, uint64_t to, const CsvOptions& options) {
  rows.skip_values();
  ScanPart part;
  part.from = from;
  part.to = to;
  NameIndex names;
  for (;;) {
    auto row = rows.next();
    if (!row) {
      part.failed = true;
      break;
    }
    if (*row == nullptr) break;
    if (kept(**row, options)) names.intern_row(**row);
  }
  part.lines = rows.lines_read();
  part.names = names.names();
  part.skipped = rows.skipped();
  return part;
}

// A range reader that goes past bad lines when the export does.
template <class Rows>
core::Result<Rows> with_policy(core::Result<Rows> rows, bool skip_bad) {
  if (rows && skip_bad) rows->skip_bad_lines();
  return rows;
}

// The file's history, then the names of the rows it shows.
core::Result<ColumnScan> scan_export(const std::filesystem::path& file, uint64_t chunk, bool skip_bad,
                                     const CsvOptions& options) {
  auto history = history_of(file);
  if (!history) return history.error();
  ColumnScan scan{{}, std::move(*history)};
  NameIndex columns;
  uint64_t lines = 0;
  const auto open_range = [&](uint64_t from, uint64_t to, uint64_t base) {
    return with_policy(ShownRowReader::open_range(file, scan.rewinds, from, to, base), skip_bad);
  };
  ZILK_TRY(in_file_order(
      scan.rewinds.end, chunk,
      [&](uint64_t from, uint64_t to) {
        auto rows = open_range(from, to, 0);
        if (!rows) return ScanPart{from, to, {}, 0, true, {}};
        return scan_part(std::move(*rows), from, to, options);
      },
      [&](ScanPart& part) -> core::Status {
        if (part.failed) return error_in_range([&](uint64_t base) { return open_range(part.from, part.to, base); }, lines);
        lines += part.lines;
        for (size_t i = 0; i < part.names.size(); ++i) columns.intern(i, part.names[i]);
        return core::ok();
      }));
  scan.names = columns.names();
  return scan;
}

// Formats rows as CSV records under a fixed column list.
class RecordWriter {
 public:
  RecordWriter(const std::vector<std::string>& columns, const CsvOptions& options)
      : options_(options), value_(columns.size()), stamp_(columns.size(), 0) {
    for (size_t i = 0; i < columns.size(); ++i) column_of_.intern(i, columns[i]);
  }

  // Appends the record of `row` to `out`, unless the export does not take
  // it. A name outside the columns is left out, or with `strict` nothing is
  // appended and the answer is false.
  bool append(const MetricRow& row, std::string& out, bool strict = false) {
    if (!kept(row, options_)) return true;
    // One slot per column; a slot belongs to the current row when its stamp
    // equals the row's, so nothing needs clearing between rows.
    ++stamp_now_;
    const std::span<const size_t> columns = column_of_.find_row(row);
    for (size_t i = 0; i < row.values.size(); ++i) {
      const size_t c = columns[i];
      if (c == NameIndex::npos) {
        if (strict) return false;
        continue;  // first seen after the column scan
      }
      value_[c] = row.values[i].second;
      stamp_[c] = stamp_now_;
    }
    ++count_;
    // Laid out in a local buffer, appended to `out` when it fills and at
    // the end. Numbers and phase names never need quoting.
    char buf[8192];
    static_assert(sizeof buf >= 2 * 24 + 16 + 3 * (core::kMaxPlainNumber + 2));
    char* p = core::put::uint(buf, row.step);
    *p++ = ',';
    p = core::put::uint(p, row.epoch);
    *p++ = ',';
    const std::string_view phase = phase_str(row.phase);
    std::memcpy(p, phase.data(), phase.size());
    p += phase.size();
    *p++ = ',';
    if (row.time) p = core::write_plain_number(p, *row.time);
    *p++ = ',';
    if (row.time && options_.start) p = core::write_plain_number(p, std::round((*row.time - *options_.start) * 1e6) / 1e6);
    for (size_t c = 0; c < value_.size(); ++c) {
      if (static_cast<size_t>(buf + sizeof buf - p) < 1 + core::kMaxPlainNumber + 1) {
        out.append(buf, static_cast<size_t>(p - buf));
        p = buf;
      }
      *p++ = ',';
      if (stamp_[c] == stamp_now_) p = core::write_plain_number(p, value_[c]);
    }
    *p++ = '\n';
    out.append(buf, static_cast<size_t>(p - buf));
    return true;
  }
  // Records appended.
  uint64_t count() const { return count_; }

 private:
  const CsvOptions& options_;
  NameIndex column_of_;
  std::vector<double> value_;
  std::vector<uint64_t> stamp_;
  uint64_t stamp_now_ = 0;
  uint64_t count_ = 0;
};

core::Status write_header(ByteSink& out, const std::vector<std::string>& columns, uint64_t* bytes = nullptr) {
  std::vector<std::string_view> fields = {"step", "epoch", "phase", "time", "runtime"};
  fields.insert(fields.end(), columns.begin(), columns.end());
  std::string header;
  append_row(header, fields);
  if (bytes != nullptr) *bytes = header.size();
  return out.write(header);
}

// Record buffers handed back once written, so that the pages of a few are
// reused rather than fresh ones faulted in for every range.
class SpareTexts {
 public:
  std::string take() {
    std::lock_guard lock(mu_);
    if (texts_.empty()) return {};
    std::string text = std::move(texts_.back());
    texts_.pop_back();
    text.clear();
    return text;
  }
  void give(std::string text) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

// The records of one range of the file.
struct RecordPart {
  uint64_t from = 0, to = 0;
  std::string text;
  uint64_t records = 0;
  uint64_t lines = 0;
  bool failed = false;
  SkippedLines skipped;
};

}  // namespace

core::Result<std::vector<std::string>> scan_columns(const std::filesystem::path& file) {
  auto scan = scan_export(file, kChunkBytes, false, {});
  if (!scan) return scan.error();
  return std::move(scan->names);
}

EscapedField escape(std::string_view field) {
  if (!needs_quoting(field)) return EscapedField(field);
  std::string q;
  q.reserve(field.size() + 2);
  q.push_back('"');
  for (char c : field) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return EscapedField(std::move(q));
}

void append_row(std::string& out, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    EscapedField f = escape(fields[i]);
    out.append(f.view());
  }
  out.push_back('\n');
}

core::Status write_row(ByteSink& out, std::span<const std::string_view> fields) {
  std::string line;
  append_row(line, fields);
  return out.write(line);
}

std::string_view phase_str(core::Phase phase) { return core::wire_name(phase); }

core::Result<uint64_t> export_csv(const std::filesystem::path& path, ByteSink& out, uint64_t chunk,
                                  SkippedLines* skipped, const CsvOptions& given) {
  const std::filesystem::path file = resolve_metrics(path);
  const CsvOptions options = with_start(file, given);
  auto scan = scan_export(file, chunk, skipped != nullptr, options);
  if (!scan) return scan.error();
  const std::vector<std::string>& columns = scan->names;

  ZILK_TRY(write_header(out, columns));

  uint64_t count = 0;
  uint64_t lines = 0;
  SkippedLines gone_past;
  SpareTexts spare;
  ZILK_TRY(in_file_order(
      scan->rewinds.end, chunk,
      [&](uint64_t from, uint64_t to) {
        RecordPart part{from, to, spare.take(), 0, 0, false, {}};
        RecordWriter records(columns, options);
        RangeRead read = each_shown_row(
            file, scan->rewinds, from, to, [&](const MetricRow& row) { records.append(row, part.text); },
            skipped != nullptr);
        part.records = records.count();
        part.lines = read.lines;
        part.failed = read.failed;
        part.skipped = std::move(read.skipped);
        return part;
      },
      [&](RecordPart& part) -> core::Status {
        // Whatever came before a bad line is written, as a single pass would.
        ZILK_TRY(out.write(part.text));
        count += part.records;
        spare.give(std::move(part.text));
        const auto open_range = [&](uint64_t base) {
          return with_policy(ShownRowReader::open_range(file, scan->rewinds, part.from, part.to, base),
                             skipped != nullptr);
        };
        if (part.failed) return error_in_range(open_range, lines);
        add_skipped_in_range(gone_past, part.skipped, open_range, lines);
        lines += part.lines;
        return core::ok();
      }));
  if (skipped) skipped->add(gone_past);
  return count;
}

namespace {

using Columns = std::shared_ptr<const std::vector<std::string>>;

// One range read once: its records, laid out under the columns known when
// its reading began, and what the column scan finds in it.
struct OnePassPart {
  uint64_t from = 0, to = 0;
  std::string text;
  uint64_t records = 0;
  uint64_t lines = 0;
  std::vector<std::string> names;  // in order of first appearance in the range
  Columns under;                   // the columns `text` is laid out under
  // When a row has a name outside them, nothing is laid out.
  bool laid_out = true;
  bool failed = false;
  SkippedLines skipped;  // lines gone past
};

// Records written one after another under the same first `columns` columns.
struct Stretch {
  uint64_t bytes;
  size_t columns;
};

}  // namespace

core::Status copy_refitted(int fd, uint64_t offset, uint64_t bytes, int64_t change, ByteSink& out,
                           const std::filesystem::path& name) {
  std::string ending(static_cast<size_t>(std::max<int64_t>(change, 0)), ',');
  ending.push_back('\n');
  const auto cut = static_cast<size_t>(std::max<int64_t>(-change, 0));
  std::vector<char> buf(1 << 20);
  std::string refitted;
  std::string carry;  // a record cut by the end of a block
  while (bytes > 0) {
    const ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), bytes), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::ZilkError::io_errno(errno).with_path(name);
    if (n == 0) return core::ZilkError::io_message("the export's output ended early").with_path(name);
    offset += static_cast<uint64_t>(n);
    bytes -= static_cast<uint64_t>(n);
    if (change == 0) {
      ZILK_TRY(out.write(std::string_view(buf.data(), static_cast<size_t>(n))));
      continue;
    }
    refitted.clear();
    const char* p = buf.data();
    const char* const end = p + n;
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      const char* const at = static_cast<const char*>(nl);
      if (!carry.empty()) {
        carry.append(p, at);
        p = at;
      }
      std::string_view record = carry.empty() ? std::string_view(p, static_cast<size_t>(at - p)) : carry;
      if (record.size() < cut || record.find_first_not_of(',', record.size() - cut) != std::string_view::npos)
        return core::ZilkError::message("export: a record has a value in a column it cannot have").with_path(name);
      record.remove_suffix(cut);
      refitted.append(record).append(ending);
      carry.clear();
      p = at + 1;
    }
    carry.append(p, end);
    ZILK_TRY(out.write(refitted));
  }
  if (!carry.empty()) return core::ZilkError::message("export: a record without its line feed").with_path(name);
  return core::ok();
}

namespace {

// Where the single pass writes: appended to, cut back and read back (at
// offsets from base()), and at the end kept as written or written again.
class PassOutput {
 public:
  virtual ~PassOutput() = default;
  virtual ByteSink& sink() = 0;
  virtual core::Status flush() = 0;
  // Cuts the output to its first `size` bytes and writes on from there.
  virtual core::Status truncate(uint64_t size) = 0;
  virtual int read_fd() const = 0;
  virtual uint64_t base() const = 0;
  virtual const std::filesystem::path& name() const = 0;
  virtual core::Status keep() = 0;
  // Writes the output again through `rewrite(out, fd, base)`, which reads
  // what was written from `fd` at `base`.
  using Rewrite = std::function<core::Status(ByteSink& out, int fd, uint64_t base)>;
  virtual core::Status replace(const Rewrite& rewrite) = 0;
};

// A replacement file: written again into a second one.
class ReplacementOutput final : public PassOutput {
 public:
  ReplacementOutput(ReplacementFile& file, const std::filesystem::path& name)
      : file_(file), name_(name), out_(file) {}
  ByteSink& sink() override { return out_; }
  core::Status flush() override { return out_.flush(); }
  core::Status truncate(uint64_t size) override {
    ZILK_TRY(out_.flush());
    return file_.truncate(size);
  }
  int read_fd() const override { return file_.fd(); }
  uint64_t base() const override { return 0; }
  const std::filesystem::path& name() const override { return name_; }
  core::Status keep() override {
    ZILK_TRY(out_.flush());
    return file_.commit();
  }
  core::Status replace(const Rewrite& rewrite) override {
    ZILK_TRY(out_.flush());
    auto again = ReplacementFile::create(name_);
    if (!again) return again.error();
    FdSink out(*again);
    ZILK_TRY(rewrite(out, file_.fd(), 0));
    ZILK_TRY(out.flush());
    return again->commit();
  }

 private:
  ReplacementFile& file_;
  const std::filesystem::path& name_;
  FdSink out_;
};

// A regular file the caller opened for writing (standard output sent to a
// file), from its current offset on, read back through a second descriptor.
// Written again in place, from a copy of what was written.
class OpenFileOutput final : public PassOutput {
 public:
  static std::unique_ptr<OpenFileOutput> open(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0) return nullptr;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return nullptr;
    core::Fd reader(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat again {};
    if (!reader || ::fstat(reader.get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
      return nullptr;
    return std::unique_ptr<OpenFileOutput>(new OpenFileOutput(fd, std::move(reader), static_cast<uint64_t>(at)));
  }
  ByteSink& sink() override { return out_; }
  core::Status flush() override { return out_.flush(); }
  core::Status truncate(uint64_t size) override {
    ZILK_TRY(out_.flush());
    const auto end = static_cast<off_t>(base_ + size);
    if (::ftruncate(fd_, end) != 0 || ::lseek(fd_, end, SEEK_SET) < 0)
      return core::ZilkError::io_errno(errno).with_path(name_);
    return core::ok();
  }
  int read_fd() const override { return reader_.get(); }
  uint64_t base() const override { return base_; }
  const std::filesystem::path& name() const override { return name_; }
  core::Status keep() override { return out_.flush(); }
  core::Status replace(const Rewrite& rewrite) override {
    ZILK_TRY(out_.flush());
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0) return core::ZilkError::io_errno(errno).with_path(name_);
    // What was written goes to a temporary file first.
    auto scratch = scratch_file();
    if (!scratch) return scratch.error();
    const core::Fd& copy = scratch->fd;
    const std::string& temp = scratch->name;
    FdSink to_copy(copy.get());
    ZILK_TRY(copy_refitted(reader_.get(), base_, static_cast<uint64_t>(end) - base_, 0, to_copy, name_));
    if (auto st = to_copy.flush(); !st) return st.error().with_path(temp);
    ZILK_TRY(truncate(0));
    ZILK_TRY(rewrite(out_, copy.get(), 0));
    return out_.flush();
  }

 private:
  OpenFileOutput(int fd, core::Fd reader, uint64_t base)
      : fd_(fd), reader_(std::move(reader)), base_(base), out_(fd) {}
  int fd_;
  core::Fd reader_;
  uint64_t base_;
  std::filesystem::path name_ = "standard output";
  FdSink out_;
};

// The single pass's side that takes ranges in order: it keeps the records
// of the rows read so far in the output, and the columns in order of first
// appearance among them. Only for files without a rewind (every row is
// shown).
class OnePass {
 public:
  OnePass(const std::filesystem::path& file, uint64_t size, PassOutput& dest, Columns first, bool skip_bad,
          const CsvOptions& options)
      : file_(file), whole_{{}, size}, dest_(dest), known_(std::move(first)), skip_bad_(skip_bad), options_(options) {}

  Columns known() {
    std::lock_guard lock(known_mu_);
    return known_;
  }

  core::Status take(OnePassPart& part) {
    if (part.failed) return failure(part);
    if (part.laid_out && fits(part)) {
      for (size_t i = 0; i < part.names.size(); ++i) columns_.intern(columns_.names().size(), part.names[i]);
      ZILK_TRY(start(columns_.names()));
      ZILK_TRY(write_records(part.text, part.under->size()));
      count_ += part.records;
    } else {
      // The header holds the columns the part adds.
      std::vector<std::string> header = columns_.names();
      for (const std::string& name : part.names)
        if (std::find(header.begin(), header.end(), name) == header.end()) header.push_back(name);
      ZILK_TRY(start(header));
      ZILK_TRY(lay_out_rows(part));
    }
    publish();
    add_skipped_in_range(skipped_, part.skipped, [&](uint64_t base) { return open_range(part, base); }, lines_);
    lines_ += part.lines;
    return core::ok();
  }

  // The lines the pass went past.
  const SkippedLines& skipped() const { return skipped_; }

  // Writes out and commits; the count of records.
  core::Result<uint64_t> finish() {
    ZILK_TRY(start(columns_.names()));
    const size_t n_columns = columns_.names().size();
    if (*header_ == columns_.names() &&
        std::all_of(stretches_.begin(), stretches_.end(), [&](const Stretch& s) { return s.columns == n_columns; })) {
      ZILK_TRY(dest_.keep());
      return count_;
    }
    // Columns came after the header or after records were written: the
    // output is written again under the final header, each record given
    // the empty fields of the columns it was written without, or rid of
    // those of columns a rewind took back.
    ZILK_TRY(dest_.replace([&](ByteSink& out, int fd, uint64_t base) -> core::Status {
      ZILK_TRY(write_header(out, columns_.names()));
      uint64_t at = base + header_bytes_;
      const auto n = static_cast<int64_t>(n_columns);
      for (const Stretch& s : stretches_) {
        ZILK_TRY(copy_refitted(fd, at, s.bytes, n - static_cast<int64_t>(s.columns), out, dest_.name()));
        at += s.bytes;
      }
      return core::ok();
    }));
    return count_;
  }

 private:
  // Whether the part's columns are the first ones of those it leaves.
  bool fits(const OnePassPart& part) const {
    const std::vector<std::string>& under = *part.under;
    const std::vector<std::string>& have = columns_.names();
    size_t added = 0;
    for (size_t i = 0; i < under.size(); ++i) {
      if (i < have.size()) {
        if (under[i] != have[i]) return false;
        continue;
      }
      // Past the columns known: the part's new names, in its order.
      while (added < part.names.size() && columns_known(part.names[added])) ++added;
      if (added == part.names.size() || part.names[added] != under[i]) return false;
      ++added;
    }
    return true;
  }
  bool columns_known(const std::string& name) const {
    const std::vector<std::string>& have = columns_.names();
    return std::find(have.begin(), have.end(), name) != have.end();
  }

  // The header, once, before the first record: the columns the first
  // records go under, mostly the final ones (finish mends it otherwise).
  core::Status start(const std::vector<std::string>& columns) {
    if (header_) return core::ok();
    header_ = columns;
    return write_header(dest_.sink(), *header_, &header_bytes_);
  }

  core::Status write_records(std::string_view text, size_t columns) {
    if (text.empty()) return core::ok();
    ZILK_TRY(dest_.sink().write(text));
    if (stretches_.empty() || stretches_.back().columns != columns) stretches_.push_back({0, columns});
    stretches_.back().bytes += text.size();
    written_ += text.size();
    return core::ok();
  }

  // The part's rows one by one: a new name adds a column.
  core::Status lay_out_rows(const OnePassPart& part) {
    std::string pending;
    size_t under = columns_.names().size();
    auto records = std::make_unique<RecordWriter>(columns_.names(), options_);
    core::Status st = core::ok();
    const RangeRead read = each_shown_row(
        file_, whole_, part.from, part.to,
        [&](const MetricRow& row) {
      if (!st || !kept(row, options_)) return;
      bool changed = false;
      for (size_t i = 0; i < row.values.size(); ++i) {
        bool fresh = false;
        columns_.intern(i, row.values[i].first, &fresh);
        changed = changed || fresh;
      }
      if (changed) {
        st = write_records(pending, under);
        pending.clear();
        if (!st) return;
        under = columns_.names().size();
        records = std::make_unique<RecordWriter>(columns_.names(), options_);
      }
      records->append(row, pending);
      ++count_;
        },
        skip_bad_);
    ZILK_TRY(st);
    if (read.failed) return failure(part);
    return write_records(pending, under);
  }

  void publish() {
    if (known_->size() == columns_.names().size() && *known_ == columns_.names()) return;
    auto now = std::make_shared<const std::vector<std::string>>(columns_.names());
    std::lock_guard lock(known_mu_);
    known_ = std::move(now);
  }

  core::Result<MetricRowReader> open_range(const OnePassPart& part, uint64_t base) const {
    return with_policy(MetricRowReader::open_range(file_, part.from, part.to, base), skip_bad_);
  }
  core::ZilkError failure(const OnePassPart& part) const {
    return error_in_range([&](uint64_t base) { return open_range(part, base); }, lines_);
  }

  const std::filesystem::path& file_;
  const RewindScan whole_;  // no rewinds: every row of the file as read
  PassOutput& dest_;
  std::mutex known_mu_;
  Columns known_;  // for ranges about to be read
  NameIndex columns_;
  std::optional<std::vector<std::string>> header_;
  uint64_t header_bytes_ = 0;
  std::vector<Stretch> stretches_;
  uint64_t written_ = 0;  // bytes of records written
  uint64_t count_ = 0;
  uint64_t lines_ = 0;
  const bool skip_bad_;
  const CsvOptions& options_;
  SkippedLines skipped_;
};

core::Result<uint64_t> export_one_pass(const std::filesystem::path& file, PassOutput& dest, uint64_t chunk,
                                       SkippedLines* skipped, const CsvOptions& given) {
  const bool skip_bad = skipped != nullptr;
  const CsvOptions options = with_start(file, given);
  auto history = history_of(file);
  if (!history) return history.error();
  if (history->index.any()) {
    // A continued run's rows: the columns of the rows it shows first.
    auto n = export_csv(file, dest.sink(), chunk, skipped, options);
    if (!n) return n.error();
    ZILK_TRY(dest.keep());
    return n;
  }
  const uint64_t* size = &history->end;

  // The columns of the first range, for the ranges read before it is taken
  // (a failure there is met again in the pass).
  std::vector<std::string> first;
  if (auto rows = with_policy(MetricRowReader::open_range(file, 0, std::min(*size, chunk)), skip_bad))
    first = scan_part(std::move(*rows), 0, std::min(*size, chunk), options).names;
  OnePass pass(file, *size, dest, std::make_shared<const std::vector<std::string>>(std::move(first)), skip_bad,
               options);
  SpareTexts spare;
  ZILK_TRY(in_file_order(
      *size, chunk,
      [&](uint64_t from, uint64_t to) {
        OnePassPart part;
        part.from = from;
        part.to = to;
        part.text = spare.take();
        part.under = pass.known();
        auto rows = with_policy(MetricRowReader::open_range(file, from, to), skip_bad);
        if (!rows) {
          part.failed = true;
          return part;
        }
        RecordWriter records(*part.under, options);
        NameIndex names;
        for (;;) {
          auto row = rows->next();
          if (!row) {
            part.failed = true;
            break;
          }
          if (*row == nullptr) break;
          const MetricRow& r = **row;
          if (!kept(r, options)) continue;
          names.intern_row(r);
          if (part.laid_out && !records.append(r, part.text, true)) {
            part.laid_out = false;
            part.text.clear();
            rows->skip_values();
          }
        }
        part.records = records.count();
        part.lines = rows->lines_read();
        part.names = names.names();
        part.skipped = rows->skipped();
        return part;
      },
      [&](OnePassPart& part) -> core::Status {
        ZILK_TRY(pass.take(part));
        spare.give(std::move(part.text));
        return core::ok();
      }));
  auto n = pass.finish();
  if (n && skipped) skipped->add(pass.skipped());
  return n;
}

}  // namespace

core::Result<uint64_t> export_csv_file(const std::filesystem::path& path, const std::filesystem::path& output,
                                       uint64_t chunk, SkippedLines* skipped, const CsvOptions& options) {
  const std::filesystem::path file = resolve_metrics(path);
  chunk = std::max<uint64_t>(chunk, 1);
  if (is_the_file(output, file))
    return core::ZilkError::io_message("the output is the metrics file itself").with_path(output);
  auto target = ReplacementFile::create(output);
  if (!target) return target.error();
  if (target->in_place()) {
    // Written as it goes (a pipe, a device): the columns come first.
    FdSink out(*target);
    auto n = export_csv(file, out, chunk, skipped, options);
    if (!n) return n.error();
    ZILK_TRY(out.flush());
    ZILK_TRY(target->commit());
    return n;
  }
  ReplacementOutput dest(*target, output);
  return export_one_pass(file, dest, chunk, skipped, options);
}

core::Result<uint64_t> export_csv_fd(const std::filesystem::path& path, int fd, uint64_t chunk,
                                     SkippedLines* skipped, const CsvOptions& options) {
  const std::filesystem::path file = resolve_metrics(path);
  chunk = std::max<uint64_t>(chunk, 1);
  if (struct stat out {}, in {}; ::fstat(fd, &out) == 0 && S_ISREG(out.st_mode) && ::stat(file.c_str(), &in) == 0 &&
                                  in.st_dev == out.st_dev && in.st_ino == out.st_ino)
    return core::ZilkError::io_message("the output is the metrics file itself").with_path("standard output");
  if (auto dest = OpenFileOutput::open(fd)) {
    // As the two passes, which write nothing when the file does not read.
    auto n = export_one_pass(file, *dest, chunk, skipped, options);
    if (!n) (void)dest->truncate(0);
    return n;
  }
  FdSink out(fd);
  auto n = export_csv(file, out, chunk, skipped, options);
  if (auto flushed = out.flush(); n && !flushed) return flushed.error();
  return n;
}

}  // namespace zilk::store
