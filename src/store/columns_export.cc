#include "store/columns_export.h"

#include <bit>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/utf8.h"
#include "core/thread.h"
#include "store/rewind.h"

namespace zilk::store {
namespace {

constexpr core::Phase kPhases[] = {core::Phase::Train, core::Phase::Eval, core::Phase::Test, core::Phase::Checkpoint,
                                   core::Phase::Warmup};

uint8_t phase_code(core::Phase p) {
  for (uint8_t i = 0; i < std::size(kPhases); ++i)
    if (kPhases[i] == p) return i;
  return 0;
}

// The columns of the rows read so far.
struct Table {
  std::vector<uint64_t> steps, epochs;
  std::vector<uint8_t> phases;
  std::vector<double> times;  // NaN for a row without one
  NameIndex names;
  std::vector<std::vector<double>> values;  // per name, one per row

  void add_row(const MetricRow& row) {
    const size_t at = steps.size();
    steps.push_back(row.step);
    epochs.push_back(row.epoch);
    phases.push_back(phase_code(row.phase));
    times.push_back(row.time ? *row.time : NAN);
    const std::span<const size_t> ks = names.intern_row(row);
    for (size_t i = 0; i < ks.size(); ++i) {
      if (ks[i] >= values.size()) values.resize(ks[i] + 1);
      std::vector<double>& column = values[ks[i]];
      column.resize(at, NAN);
      column.push_back(row.values[i].second);
    }
  }
  // Every column as long as the rows.
  void fill() {
    for (auto& column : values) column.resize(steps.size(), NAN);
  }
};

struct Part {
  uint64_t from = 0, to = 0;
  Table table;
  uint64_t lines = 0;
  bool failed = false;
  SkippedLines skipped;
};

template <class T>
core::Status write_column(ByteSink& out, const std::vector<T>& v) {
  static_assert(std::endian::native == std::endian::little);
  return out.write(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
}

}  // namespace

core::Result<uint64_t> export_columns(const std::filesystem::path& path, ByteSink& out, uint64_t chunk,
                                      SkippedLines* skipped) {
  const std::filesystem::path file = resolve_metrics(path);
  auto scan = history_of(file);
  if (!scan) return scan.error();
  const bool skip_bad = skipped != nullptr;
  // Every range read at once, on the processors there are: the whole run is
  // held anyway.
  chunk = std::max<uint64_t>(chunk, 1);
  const uint64_t end = scan->end;
  const size_t count = end == 0 ? 0 : static_cast<size_t>((end - 1) / chunk + 1);
  std::vector<Part> parts(count);
  core::for_each_index(count, core::usable_cpus(), [&](size_t k) {
    Part& part = parts[k];
    part.from = k * chunk;
    part.to = std::min(end, (k + 1) * chunk);
    const RangeRead read = each_shown_row(
        file, *scan, part.from, part.to, [&](const MetricRow& row) { part.table.add_row(row); }, skip_bad);
    part.table.fill();
    part.lines = read.lines;
    part.failed = read.failed;
    part.skipped = read.skipped;
  });

  // In file order: the first bad line, the lines gone past, the columns.
  uint64_t lines = 0, rows = 0;
  SkippedLines gone_past;
  NameIndex names;
  std::vector<std::vector<size_t>> local(count);  // per part: global column -> its column, or npos
  std::vector<std::vector<size_t>> global_of(count);
  for (size_t k = 0; k < count; ++k) {
    Part& part = parts[k];
    const auto open_range = [&](uint64_t base) {
      auto rows_again = ShownRowReader::open_range(file, *scan, part.from, part.to, base);
      if (rows_again && skip_bad) rows_again->skip_bad_lines();
      return rows_again;
    };
    if (part.failed) return error_in_range(open_range, lines);
    add_skipped_in_range(gone_past, part.skipped, open_range, lines);
    lines += part.lines;
    rows += part.table.steps.size();
    for (const std::string& name : part.table.names.names())
      global_of[k].push_back(names.intern(names.names().size(), name));
  }
  const size_t n_columns = names.names().size();

  std::string header = "{\"rows\":";
  core::append_uint(header, rows);
  header += ",\"columns\":[{\"name\":\"step\",\"type\":\"u64\"},{\"name\":\"epoch\",\"type\":\"u64\"},"
            "{\"name\":\"phase\",\"type\":\"u8\",\"values\":[";
  for (size_t i = 0; i < std::size(kPhases); ++i) {
    if (i > 0) header.push_back(',');
    core::append_json_string(header, phase_str(kPhases[i]));
  }
  header += "]},{\"name\":\"time\",\"type\":\"f64\"}";
  for (const std::string& name : names.names()) {
    header += ",{\"name\":";
    core::append_json_string(header, core::to_valid_utf8(name));
    header += ",\"type\":\"f64\"}";
  }
  header += "]}";
  header.append((8 - (header.size() + 1) % 8) % 8, ' ');
  header.push_back('\n');
  ZILK_TRY(out.write(header));
  for (const Part& part : parts) ZILK_TRY(write_column(out, part.table.steps));
  for (const Part& part : parts) ZILK_TRY(write_column(out, part.table.epochs));
  for (const Part& part : parts) ZILK_TRY(write_column(out, part.table.phases));
  if (const size_t pad = (8 - rows % 8) % 8; pad != 0) ZILK_TRY(out.write(std::string(pad, '\0')));
  for (const Part& part : parts) ZILK_TRY(write_column(out, part.table.times));
  std::vector<double> absent;
  for (size_t g = 0; g < n_columns; ++g) {
    for (size_t k = 0; k < count; ++k) {
      const auto& mine = global_of[k];
      const auto at = std::find(mine.begin(), mine.end(), g);
      if (at != mine.end()) {
        ZILK_TRY(write_column(out, parts[k].table.values[static_cast<size_t>(at - mine.begin())]));
        continue;
      }
      absent.assign(parts[k].table.steps.size(), NAN);
      ZILK_TRY(write_column(out, absent));
    }
  }
  if (skipped) skipped->add(gone_past);
  return rows;
}

}  // namespace zilk::store
