#include "store/runs.h"

#include <algorithm>
#include <compare>
#include <unordered_map>

#include "core/types.h"
#include "core/utf8.h"
#include "store/export.h"
#include "store/lines.h"
#include "store/meta.h"

namespace zilk::store {
namespace fs = std::filesystem;

core::Result<std::vector<RunInfo>> list_runs(const fs::path& log_dir) {
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return core::ZilkError::io(ec);
  std::vector<RunInfo> runs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return core::ZilkError::io(ec);
    const fs::path dir = it->path();
    std::error_code kind_ec;
    // Both tests follow symbolic links; anything unreadable is simply not a run.
    if (!fs::is_directory(dir, kind_ec)) continue;
    const fs::path meta_file = dir / "run.meta";
    if (!fs::is_regular_file(meta_file, kind_ec)) continue;

    auto meta = read_run_meta(meta_file);
    if (!meta) return meta.error();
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
  if (ec) return core::ZilkError::io(ec);
  std::stable_sort(runs.begin(), runs.end(), [](const RunInfo& a, const RunInfo& b) {
    return std::strong_order(a.start_time_secs, b.start_time_secs) > 0;
  });
  return runs;
}

core::Result<std::map<std::string, double>> final_metrics(const fs::path& path) {
  auto rows = MetricRowReader::open(resolve_metrics(path));
  if (!rows) return rows.error();
  std::map<std::string, double> last;
  for (;;) {
    auto row = rows->next();
    if (!row) return row.error();
    if (*row == nullptr) break;
    for (const auto& [name, value] : (*row)->values) last.insert_or_assign(name, value);
  }
  return last;
}

core::Result<std::vector<BaselineSeries>> load_baseline(const fs::path& path) {
  auto rows = MetricRowReader::open(resolve_metrics(path));
  if (!rows) return rows.error();
  std::vector<BaselineSeries> series;
  std::unordered_map<std::string, size_t> index;
  for (;;) {
    auto row = rows->next();
    if (!row) return row.error();
    if (*row == nullptr) break;
    for (const auto& [name, value] : (*row)->values) {
      auto [it, fresh] = index.try_emplace(name, series.size());
      if (fresh) series.push_back(BaselineSeries{name, {}, {}});
      BaselineSeries& s = series[it->second];
      s.steps.push_back((*row)->step);
      s.values.push_back(value);
    }
  }
  return series;
}

}  // namespace zilk::store
