#include "store/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/fd.h"
#include "core/json.h"
#include "core/json_put.h"
#include "store/chunks.h"
#include "store/fileio.h"
#include "store/rewind.h"

namespace zilk::store {
namespace {

bool needs_quoting(std::string_view field) {
  return field.find_first_of(",\"\n\r") != std::string_view::npos;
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

core::Result<LineReader> open_lines(const std::filesystem::path& file) { return LineReader::open(file); }

namespace {

// Metric names of the rows a reader shows, in column order, and the file's
// rewinds.
struct ColumnScan {
  std::vector<std::string> names;
  RewindScan rewinds;
};

// What one range of the file holds, for the column scan.
struct ScanPart {
  uint64_t from = 0, to = 0;
  std::vector<std::string> names;  // in order of first appearance in the range
  RewindIndex rewinds;
  uint64_t end = 0;    // just past its last row; 0 without rows
  uint64_t lines = 0;  // lines starting in it
  bool failed = false;
};

// Reads the range's rows (all of them, or those `shown` keeps) into a part.
// `Rows` is MetricRowReader or ShownRowReader.
template <class Rows>
ScanPart scan_part(Rows rows, uint64_t from, uint64_t to) {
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
    if constexpr (std::is_same_v<Rows, MetricRowReader>) {
      part.rewinds.note(rows.row_offset(), (*row)->step);
      part.end = rows.row_end();
    }
    names.intern_row(**row);
  }
  part.lines = rows.lines_read();
  part.names = names.names();
  return part;
}

core::Result<ColumnScan> scan_export(const std::filesystem::path& file, uint64_t chunk) {
  ColumnScan scan;
  NameIndex columns;
  uint64_t lines = 0;
  auto take = [&](ScanPart& part, const auto& open_range) -> core::Status {
    if (part.failed) return error_in_range(open_range, lines);
    lines += part.lines;
    for (size_t i = 0; i < part.names.size(); ++i) columns.intern(i, part.names[i]);
    return core::ok();
  };
  auto size = run_file_size(file);
  if (!size) return size.error();
  ZILK_TRY(in_file_order(
      *size, chunk,
      [&](uint64_t from, uint64_t to) {
        auto rows = MetricRowReader::open_range(file, from, to);
        if (!rows) return ScanPart{from, to, {}, {}, 0, 0, true};
        return scan_part(std::move(*rows), from, to);
      },
      [&](ScanPart& part) -> core::Status {
        ZILK_TRY(take(part, [&](uint64_t base) { return MetricRowReader::open_range(file, part.from, part.to, base); }));
        scan.rewinds.index.append(part.rewinds);
        if (part.end != 0) scan.rewinds.end = part.end;
        return core::ok();
      }));
  if (scan.rewinds.index.any()) {
    // The names again, of the rows a rewind left shown only.
    columns = NameIndex();
    lines = 0;
    ZILK_TRY(in_file_order(
        scan.rewinds.end, chunk,
        [&](uint64_t from, uint64_t to) {
          auto rows = ShownRowReader::open_range(file, scan.rewinds, from, to, 0);
          if (!rows) return ScanPart{from, to, {}, {}, 0, 0, true};
          return scan_part(std::move(*rows), from, to);
        },
        [&](ScanPart& part) {
          return take(part, [&](uint64_t base) {
            return ShownRowReader::open_range(file, scan.rewinds, part.from, part.to, base);
          });
        }));
  }
  scan.names = columns.names();
  return scan;
}

// Formats rows as CSV records under a fixed column list.
class RecordWriter {
 public:
  explicit RecordWriter(const std::vector<std::string>& columns)
      : value_(columns.size()), stamp_(columns.size(), 0) {
    for (size_t i = 0; i < columns.size(); ++i) column_of_.intern(i, columns[i]);
  }

  // Appends the record of `row` to `out`. A name outside the columns is
  // left out, or with `strict` nothing is appended and the answer is false.
  bool append(const MetricRow& row, std::string& out, bool strict = false) {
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
    static_assert(sizeof buf >= 2 * 24 + 16 + core::kMaxPlainNumber + 2);
    char* p = core::put::uint(buf, row.step);
    *p++ = ',';
    p = core::put::uint(p, row.epoch);
    *p++ = ',';
    const std::string_view phase = phase_str(row.phase);
    std::memcpy(p, phase.data(), phase.size());
    p += phase.size();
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
  NameIndex column_of_;
  std::vector<double> value_;
  std::vector<uint64_t> stamp_;
  uint64_t stamp_now_ = 0;
  uint64_t count_ = 0;
};

core::Status write_header(ByteSink& out, const std::vector<std::string>& columns, uint64_t* bytes = nullptr) {
  std::vector<std::string_view> fields = {"step", "epoch", "phase"};
  fields.insert(fields.end(), columns.begin(), columns.end());
  std::string header;
  append_row(header, fields);
  if (bytes != nullptr) *bytes = header.size();
  return out.write(header);
}

// The records of one range of the file.
struct RecordPart {
  uint64_t from = 0, to = 0;
  std::string text;
  uint64_t records = 0;
  uint64_t lines = 0;
  bool failed = false;
};

}  // namespace

core::Result<std::vector<std::string>> scan_columns(const std::filesystem::path& file) {
  auto scan = scan_export(file, kChunkBytes);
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

core::Result<uint64_t> export_csv(const std::filesystem::path& path, ByteSink& out, uint64_t chunk) {
  const std::filesystem::path file = resolve_metrics(path);
  auto scan = scan_export(file, chunk);
  if (!scan) return scan.error();
  const std::vector<std::string>& columns = scan->names;

  ZILK_TRY(write_header(out, columns));

  uint64_t count = 0;
  uint64_t lines = 0;
  // Record buffers are handed back once written, so the pages of a few are
  // reused rather than fresh ones faulted in for every range.
  std::mutex spare_mu;
  std::vector<std::string> spare;
  ZILK_TRY(in_file_order(
      scan->rewinds.end, chunk,
      [&](uint64_t from, uint64_t to) {
        RecordPart part{from, to, {}, 0, 0, false};
        {
          std::lock_guard lock(spare_mu);
          if (!spare.empty()) {
            part.text = std::move(spare.back());
            spare.pop_back();
          }
        }
        part.text.clear();
        RecordWriter records(columns);
        const RangeRead read = each_shown_row(file, scan->rewinds, from, to,
                                              [&](const MetricRow& row) { records.append(row, part.text); });
        part.records = records.count();
        part.lines = read.lines;
        part.failed = read.failed;
        return part;
      },
      [&](RecordPart& part) -> core::Status {
        // Whatever came before a bad line is written, as a single pass would.
        ZILK_TRY(out.write(part.text));
        count += part.records;
        {
          std::lock_guard lock(spare_mu);
          spare.push_back(std::move(part.text));
        }
        if (part.failed) {
          return error_in_range(
              [&](uint64_t base) { return ShownRowReader::open_range(file, scan->rewinds, part.from, part.to, base); },
              lines);
        }
        lines += part.lines;
        return core::ok();
      }));
  return count;
}

namespace {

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

// One range read once: its records, laid out under the columns known when
// its reading began, and what the column scan finds in it.
struct OnePassPart {
  uint64_t from = 0, to = 0;
  std::string text;
  uint64_t records = 0;
  uint64_t lines = 0;
  std::vector<std::string> names;  // in order of first appearance in the range
  RewindIndex rewinds;
  // The number of leading columns `text` holds; when a row has a name
  // outside them, nothing is laid out and `laid_out` is false.
  size_t columns = 0;
  bool laid_out = true;
  bool failed = false;
};

// Records of the output written under fewer columns than the header's.
struct Stretch {
  uint64_t bytes;
  size_t columns;
};

// Copies `bytes` bytes of records from `fd` at `offset` to `out`, each
// record given `pad` more empty fields.
core::Status copy_padded(int fd, uint64_t offset, uint64_t bytes, size_t pad, ByteSink& out,
                         const std::filesystem::path& name) {
  std::string ending(pad, ',');
  ending.push_back('\n');
  std::vector<char> buf(1 << 20);
  std::string padded;
  while (bytes > 0) {
    const ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), bytes), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::ZilkError::io_errno(errno).with_path(name);
    if (n == 0) return core::ZilkError::io_message("the export's temporary file ended early").with_path(name);
    const char* p = buf.data();
    const char* const end = p + n;
    if (pad == 0) {
      ZILK_TRY(out.write(std::string_view(p, static_cast<size_t>(n))));
    } else {
      padded.clear();
      while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
        const char* const at = static_cast<const char*>(nl);
        padded.append(p, at).append(ending);
        p = at + 1;
      }
      padded.append(p, end);
      ZILK_TRY(out.write(padded));
    }
    offset += static_cast<uint64_t>(n);
    bytes -= static_cast<uint64_t>(n);
  }
  return core::ok();
}

core::Result<uint64_t> export_two_passes(const std::filesystem::path& file, const std::filesystem::path& output,
                                         uint64_t chunk) {
  auto target = ReplacementFile::create(output);
  if (!target) return target.error();
  FdSink out(*target);
  auto n = export_csv(file, out, chunk);
  if (!n) return n.error();
  ZILK_TRY(out.flush());
  ZILK_TRY(target->commit());
  return n;
}

}  // namespace

core::Result<uint64_t> export_csv_file(const std::filesystem::path& path, const std::filesystem::path& output,
                                       uint64_t chunk) {
  const std::filesystem::path file = resolve_metrics(path);
  chunk = std::max<uint64_t>(chunk, 1);
  {
    // Replacing the log with its own export would lose the run's rows.
    struct stat in {}, to {};
    if (::stat(file.c_str(), &in) == 0 && ::stat(output.c_str(), &to) == 0 && in.st_dev == to.st_dev &&
        in.st_ino == to.st_ino)
      return core::ZilkError::io_message("the output is the metrics file itself").with_path(output);
  }
  std::optional<ReplacementFile> target;
  if (auto created = ReplacementFile::create(output)) target.emplace(std::move(*created));
  else return created.error();
  if (target->in_place()) {
    // Written as it goes (a pipe, a device): the columns come first.
    FdSink out(*target);
    auto n = export_csv(file, out, chunk);
    if (!n) return n.error();
    ZILK_TRY(out.flush());
    ZILK_TRY(target->commit());
    return n;
  }
  auto size = run_file_size(file);
  if (!size) return size.error();

  // The columns of the first range, for the ranges read before it is taken.
  NameIndex columns;
  if (auto first = MetricRowReader::open_range(file, 0, std::min(*size, chunk))) {
    first->skip_values();
    for (;;) {
      auto row = first->next();
      if (!row || *row == nullptr) break;  // a failure is met again below
      columns.intern_row(**row);
    }
  }
  std::mutex known_mu;
  auto known = std::make_shared<const std::vector<std::string>>(columns.names());

  FdSink out(*target);
  SpareTexts spare;
  RewindIndex rewinds;
  const RewindScan whole{{}, *size};
  std::vector<Stretch> stretches;
  std::optional<size_t> header_columns;
  uint64_t header_bytes = 0;
  uint64_t count = 0;
  uint64_t lines = 0;
  bool rewound = false;
  auto open_at = [&](const OnePassPart& part, uint64_t base) {
    return MetricRowReader::open_range(file, part.from, part.to, base);
  };
  auto ended = in_file_order(
      *size, chunk,
      [&](uint64_t from, uint64_t to) {
        OnePassPart part{from, to, spare.take(), 0, 0, {}, {}, 0, true, false};
        std::shared_ptr<const std::vector<std::string>> under;
        {
          std::lock_guard lock(known_mu);
          under = known;
        }
        part.columns = under->size();
        auto rows = MetricRowReader::open_range(file, from, to);
        if (!rows) {
          part.failed = true;
          return part;
        }
        RecordWriter records(*under);
        NameIndex names;
        for (;;) {
          auto row = rows->next();
          if (!row) {
            part.failed = true;
            break;
          }
          if (*row == nullptr) break;
          const MetricRow& r = **row;
          part.rewinds.note(rows->row_offset(), r.step);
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
        return part;
      },
      [&](OnePassPart& part) -> core::Status {
        if (part.failed) return error_in_range([&](uint64_t base) { return open_at(part, base); }, lines);
        rewinds.append(part.rewinds);
        if (rewinds.any()) {
          // Rows already written may be superseded: the two passes decide.
          rewound = true;
          return core::ZilkError::message("rewound");
        }
        const size_t before = columns.names().size();
        for (size_t i = 0; i < part.names.size(); ++i) columns.intern(i, part.names[i]);
        if (columns.names().size() != before) {
          auto now = std::make_shared<const std::vector<std::string>>(columns.names());
          std::lock_guard lock(known_mu);
          known = std::move(now);
        }
        if (!part.laid_out) {
          // Its new names have their places now.
          part.text.clear();
          RecordWriter records(columns.names());
          const RangeRead read = each_shown_row(file, whole, part.from, part.to,
                                                [&](const MetricRow& row) { records.append(row, part.text); });
          if (read.failed) return error_in_range([&](uint64_t base) { return open_at(part, base); }, lines);
          part.records = records.count();
          part.columns = columns.names().size();
        }
        if (!header_columns) {
          header_columns = columns.names().size();
          ZILK_TRY(write_header(out, columns.names(), &header_bytes));
        }
        ZILK_TRY(out.write(part.text));
        if (stretches.empty() || stretches.back().columns != part.columns) stretches.push_back({0, part.columns});
        stretches.back().bytes += part.text.size();
        count += part.records;
        lines += part.lines;
        spare.give(std::move(part.text));
        return core::ok();
      });
  if (rewound) {
    target.reset();  // its temporary file goes first
    return export_two_passes(file, output, chunk);
  }
  if (!ended) return ended.error();
  if (!header_columns) {
    header_columns = columns.names().size();
    ZILK_TRY(write_header(out, columns.names(), &header_bytes));
  }
  ZILK_TRY(out.flush());
  if (*header_columns == columns.names().size()) {
    ZILK_TRY(target->commit());
    return count;
  }

  // Columns found after the header was written: the records so far are
  // copied to a second file under the whole header, each given the empty
  // fields of the columns it was written without.
  auto padded = ReplacementFile::create(output);
  if (!padded) return padded.error();
  FdSink again(*padded);
  ZILK_TRY(write_header(again, columns.names()));
  uint64_t at = header_bytes;
  for (const Stretch& s : stretches) {
    ZILK_TRY(copy_padded(target->fd(), at, s.bytes, columns.names().size() - s.columns, again, output));
    at += s.bytes;
  }
  ZILK_TRY(again.flush());
  target.reset();  // its temporary file goes before the rename
  ZILK_TRY(padded->commit());
  return count;
}

}  // namespace zilk::store
