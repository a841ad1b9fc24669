#include "store/runs.h"

#include <algorithm>
#include <compare>
#include <cstdio>

#include "core/types.h"
#include "core/utf8.h"
#include "store/export.h"
#include "store/lines.h"
#include "store/meta.h"

namespace zilk::store {
namespace fs = std::filesystem;

void warn_skipped_run(const fs::path& run_dir, const core::ZilkError& error) {
  const std::string line = "zilk: warning: skipping run " + run_dir.native() + ": " + error.to_string();
  std::fprintf(stderr, "%s\n", core::escape_for_terminal(line).c_str());
}

core::Result<std::vector<RunInfo>> list_runs(const fs::path& log_dir, const SkippedRun& skipped) {
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return core::ZilkError::io(ec).with_path(log_dir);
  std::vector<RunInfo> runs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return core::ZilkError::io(ec).with_path(log_dir);
    const fs::path dir = it->path();
    std::error_code kind_ec;
    // Both tests follow symbolic links; anything unreadable is simply not a run.
    if (!fs::is_directory(dir, kind_ec)) continue;
    const fs::path meta_file = dir / "run.meta";
    if (!fs::is_regular_file(meta_file, kind_ec)) continue;

    auto meta = read_run_meta(meta_file);
    if (!meta) {
      const core::ZilkError& e = meta.error();
      // Parse errors do not carry the file yet; read errors already do.
      skipped(dir, e.kind() == core::ZilkError::Kind::Io ? e : e.with_path(meta_file));
      continue;
    }
    RunInfo info;
    info.name = core::to_valid_utf8(dir.filename().native());
    info.project = std::move(meta->project);
    info.start_time_secs = meta->start_time_secs;
    if (auto summary = read_summary(dir / "summary.json")) {
      info.steps = summary->steps;
      info.duration_secs = summary->duration_secs;
      info.status = std::string(core::wire_name(summary->reason));
    }
    runs.push_back(std::move(info));
  }
  if (ec) return core::ZilkError::io(ec).with_path(log_dir);
  std::stable_sort(runs.begin(), runs.end(), [](const RunInfo& a, const RunInfo& b) {
    return std::strong_order(a.start_time_secs, b.start_time_secs) > 0;
  });
  return runs;
}

namespace {

// Calls on_value(k, fresh, step, name, value) for every value of every row in
// file order; k numbers the names by first appearance and `fresh` marks that
// first appearance.
template <class OnValue>
core::Status each_value(const fs::path& path, OnValue on_value) {
  auto rows = MetricRowReader::open(resolve_metrics(path));
  if (!rows) return rows.error();
  NameIndex names;
  for (;;) {
    auto row = rows->next();
    if (!row) return row.error();
    if (*row == nullptr) break;
    const auto& values = (*row)->values;
    for (size_t i = 0; i < values.size(); ++i) {
      bool fresh = false;
      const size_t k = names.intern(i, values[i].first, &fresh);
      on_value(k, fresh, (*row)->step, values[i].first, values[i].second);
    }
  }
  return core::ok();
}

}  // namespace

core::Result<std::map<std::string, double>> final_metrics(const fs::path& path) {
  std::vector<std::string> names;
  std::vector<double> last;
  auto st = each_value(path, [&](size_t k, bool fresh, uint64_t, std::string_view name, double v) {
    if (fresh) {
      names.emplace_back(name);
      last.push_back(v);
    }
    last[k] = v;
  });
  if (!st) return st.error();
  std::map<std::string, double> out;
  for (size_t k = 0; k < last.size(); ++k) out.emplace(std::move(names[k]), last[k]);
  return out;
}

core::Result<std::vector<core::BaselineSeries>> load_baseline(const fs::path& path) {
  std::vector<core::BaselineSeries> series;
  auto st = each_value(path, [&](size_t k, bool fresh, uint64_t step, std::string_view name, double v) {
    if (fresh) series.push_back(core::BaselineSeries{std::string(name), {}, {}});
    series[k].steps.push_back(step);
    series[k].values.push_back(v);
  });
  if (!st) return st.error();
  return series;
}

}  // namespace zilk::store
