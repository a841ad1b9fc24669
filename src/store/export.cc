#include "store/export.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/fd.h"
#include "core/json.h"
#include "store/rewind.h"

namespace zilk::store {
namespace {

bool needs_quoting(std::string_view field) {
  return field.find_first_of(",\"\n\r") != std::string_view::npos;
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace

core::Status FdSink::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kBufferSize) {
    ZILK_TRY(flush());
    if (bytes.size() >= kBufferSize) return core::write_all(fd_, bytes);
  }
  buf_.append(bytes);
  return core::ok();
}

core::Status FdSink::flush() {
  if (buf_.empty()) return core::ok();
  auto st = core::write_all(fd_, buf_);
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
// rewinds. One pass; a second over the shown rows only when a rewind may
// have hidden a name's first rows.
struct ColumnScan {
  std::vector<std::string> names;
  RewindScan rewinds;
};

core::Result<ColumnScan> scan_export(const std::filesystem::path& file) {
  ColumnScan scan;
  {
    auto rows = MetricRowReader::open(file);
    if (!rows) return rows.error();
    NameIndex columns;
    for (;;) {
      auto row = rows->next();
      if (!row) return row.error();
      if (*row == nullptr) break;
      scan.rewinds.index.note(rows->row_offset(), (*row)->step);
      scan.rewinds.end = rows->row_end();
      const auto& values = (*row)->values;
      for (size_t i = 0; i < values.size(); ++i) columns.intern(i, values[i].first);
    }
    if (!scan.rewinds.index.any()) {
      scan.names = columns.names();
      return scan;
    }
  }
  auto rows = ShownRowReader::open(file, scan.rewinds);
  if (!rows) return rows.error();
  NameIndex columns;
  for (;;) {
    auto row = rows->next();
    if (!row) return row.error();
    if (*row == nullptr) break;
    const auto& values = (*row)->values;
    for (size_t i = 0; i < values.size(); ++i) columns.intern(i, values[i].first);
  }
  scan.names = columns.names();
  return scan;
}

}  // namespace

core::Result<std::vector<std::string>> scan_columns(const std::filesystem::path& file) {
  auto scan = scan_export(file);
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

core::Result<uint64_t> export_csv(const std::filesystem::path& path, ByteSink& out) {
  const std::filesystem::path file = resolve_metrics(path);
  auto scan = scan_export(file);
  if (!scan) return scan.error();
  const std::vector<std::string>* columns = &scan->names;

  std::vector<std::string_view> header = {"step", "epoch", "phase"};
  NameIndex column_of;
  for (size_t i = 0; i < columns->size(); ++i) {
    column_of.intern(i, (*columns)[i]);
    header.push_back((*columns)[i]);
  }
  ZILK_TRY(write_row(out, header));

  auto rows = ShownRowReader::open(file, scan->rewinds);
  if (!rows) return rows.error();

  // One slot per column; a slot belongs to the current row when its stamp
  // equals the row number, so nothing needs clearing between rows.
  std::vector<double> value(columns->size());
  std::vector<uint64_t> stamp(columns->size(), 0);
  std::string line;
  uint64_t count = 0;
  for (;;) {
    auto next = rows->next();
    if (!next) return next.error();
    const MetricRow* row = *next;
    if (row == nullptr) break;
    ++count;
    for (size_t i = 0; i < row->values.size(); ++i) {
      const size_t c = column_of.find(i, row->values[i].first);
      if (c == NameIndex::npos) continue;  // first seen after the column scan
      value[c] = row->values[i].second;
      stamp[c] = count;
    }
    // Numbers and phase names never need quoting.
    line.clear();
    append_uint(line, row->step);
    line.push_back(',');
    append_uint(line, row->epoch);
    line.push_back(',');
    line.append(phase_str(row->phase));
    for (size_t c = 0; c < value.size(); ++c) {
      line.push_back(',');
      if (stamp[c] == count) core::append_plain_number(line, value[c]);
    }
    line.push_back('\n');
    ZILK_TRY(out.write(line));
  }
  return count;
}

}  // namespace zilk::store
