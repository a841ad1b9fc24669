#include "store/runs.h"

#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <compare>
#include <cstdio>

#include "core/types.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "core/decode.h"
#include "core/thin.h"
#include "core/warn.h"
#include "store/chunks.h"
#include "store/export.h"
#include "store/fileio.h"
#include "store/lines.h"
#include "store/listing_cache.h"
#include "store/meta.h"
#include "store/rewind.h"

namespace zilk::store {
namespace fs = std::filesystem;

namespace {

// How far a run without a summary got: the steps its recorder's heartbeat
// counts (the distinct steps of its history), or, from a recorder that did
// not count them, its last row's step + 1 or its heartbeat's step (the
// larger); the time it recorded (RunDir::recorded_so_far), or, from a
// recorder that did not count it, the time from its start to its last sign
// of life.
void read_progress(const RunDir& run, RunInfo& info) {
  std::optional<uint64_t> steps;
  const auto& beat = run.heartbeat();
  if (beat && beat->steps) {
    steps = beat->steps;
  } else {
    if (auto last = run.last_row_step()) steps = *last + 1;
    if (beat && (!steps || beat->step > *steps)) steps = beat->step;
  }
  std::optional<double> last_seen = run.last_seen();
  if (info.status.state == RunState::Lost && run.heartbeat()) last_seen = run.heartbeat()->time_secs;
  info.steps_so_far = steps;
  if (const auto recorded = run.recorded_so_far()) {
    info.duration_so_far = recorded;
    return;
  }
  if (last_seen && std::isfinite(*last_seen - info.start_time_secs) && *last_seen >= info.start_time_secs)
    info.duration_so_far = *last_seen - info.start_time_secs;
}

}  // namespace

std::optional<RunInfo> run_info(const RunDir& run, double now, const std::string& this_host) {
  if (!run.meta()) return std::nullopt;
  const RunMetaFile& meta = *run.meta();
  RunInfo info;
  info.name = run.name();
  info.project = meta.project;
  info.start_time_secs = meta.start_time_secs;
  info.run_name = meta.name;
  info.tags = meta.tags;
  info.notes = meta.notes;
  info.slurm_job_id = run.slurm("job_id");
  info.slurm_array_task_id = run.slurm("array_task_id");
  info.status = run.status(now, this_host);
  if (const auto& summary = run.summary()) {
    info.steps = summary->steps;
    info.duration_secs = summary->duration_secs;
    info.dropped = summary->dropped;
    info.dropped_rows = summary->dropped_rows;
    info.dropped_events = summary->dropped_events;
    info.media = MediaCounts::from_json(summary->media);
  } else {
    read_progress(run, info);
    if (run.heartbeat()) info.media = MediaCounts::from_json(run.heartbeat()->media);
  }
  return info;
}

namespace {

// What one directory of a log directory holds, as a listing tells it.
struct ListedDir {
  std::optional<RunInfo> run;
  std::vector<RunWarning> warnings;
  bool skipped = false;  // a run whose run.meta did not read
  std::optional<DirStamp> stamp;  // when a listing's memory is kept
};

ListedDir read_listed(const fs::directory_entry& entry, double now, const std::string& this_host,
                      const ListingCache* remembered) {
  ListedDir out;
  std::error_code kind_ec;
  // Follows a symbolic link to a directory (a run kept elsewhere); anything
  // unreadable is simply not a run.
  if (!entry.is_directory(kind_ec)) return out;
  if (remembered) {
    // One stat, and a finished run that has not changed is known.
    out.stamp = dir_stamp(entry.path());
    if (!out.stamp) return out;
    if (const RunInfo* known = remembered->find(entry.path().filename().native(), *out.stamp)) {
      out.run = *known;
      return out;
    }
  }
  const RunDir run = RunDir::open_listed(entry.path());
  if (!run.has_meta()) return out;
  out.warnings = run.warnings();
  out.skipped = !run.meta();
  out.run = run_info(run, now, this_host);
  return out;
}

// Whether the log directory is on a file system known to be local. A run
// is a handful of small file reads: a local one serves them from memory at
// the speed of the CPU; a network one makes each wait a round trip, so a
// listing there keeps many in flight and remembers its finished runs. A
// file system not known to be local is taken for a network one: the cost of
// a wrong guess is CPU time.
bool on_local_disk(const fs::path& log_dir) {
  struct statfs st {};
  if (::statfs(log_dir.c_str(), &st) != 0) return false;
  switch (static_cast<uint32_t>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1:  // ZFS
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// How many run directories a listing reads at once. Locally, threads beyond
// the processors the process may run on, or beyond a few, only contend for
// its descriptor table (100,000 runs on 15 cores: 8 threads list them in
// 0.54 s on 2.3 CPU seconds, 32 in 0.77 s on 7.4); over a network, 64 keep
// the requests in flight.
constexpr size_t kLocalThreads = 8, kNetworkThreads = 64;
size_t local_threads() { return std::min(core::usable_cpus(), kLocalThreads); }

}  // namespace

size_t listing_threads(const fs::path& log_dir) {
  return on_local_disk(log_dir) ? local_threads() : kNetworkThreads;
}

core::Result<std::vector<RunInfo>> list_runs(const fs::path& log_dir, const RunWarnings& warnings) {
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return core::ZilkError::io(ec).with_path(log_dir);
  std::vector<fs::directory_entry> dirs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return core::ZilkError::io(ec).with_path(log_dir);
    dirs.push_back(*it);
  }
  if (ec) return core::ZilkError::io(ec).with_path(log_dir);

  const double now = wall_clock_secs();
  const std::string this_host = host_name();
  const bool local = on_local_disk(log_dir);
  std::optional<ListingCache> remembered;
  if (!local) remembered = ListingCache::load(log_dir);
  std::vector<ListedDir> listed(dirs.size());
  core::for_each_index(dirs.size(), local ? local_threads() : kNetworkThreads, [&](size_t i) {
    listed[i] = read_listed(dirs[i], now, this_host, remembered ? &*remembered : nullptr);
  });
  if (remembered) {
    for (size_t i = 0; i < dirs.size(); ++i)
      if (listed[i].run && listed[i].stamp && listed[i].warnings.empty() &&
          core::is_valid_utf8(dirs[i].path().filename().native()))
        remembered->keep(dirs[i].path().filename().native(), *listed[i].stamp, *listed[i].run);
    remembered->save();
  }

  std::vector<RunInfo> runs;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (warnings) {
      for (size_t w = 0; w < listed[i].warnings.size(); ++w) {
        const bool skips = listed[i].skipped && listed[i].warnings[w].file.filename() == kRunMetaFile;
        warnings(dirs[i].path(), listed[i].warnings[w], skips);
      }
    }
    if (listed[i].run) runs.push_back(std::move(*listed[i].run));
  }
  std::stable_sort(runs.begin(), runs.end(), [](const RunInfo& a, const RunInfo& b) {
    return std::strong_order(a.start_time_secs, b.start_time_secs) > 0;
  });
  return runs;
}

namespace {

// Calls on_value(k, fresh, step, name, value) for every value of every row a
// reader shows (no row a rewind superseded), in file order; k numbers the
// names by first appearance and `fresh` marks that first appearance. Bad
// lines as final_metrics says.
template <class OnValue>
core::Status each_value(const fs::path& path, SkippedLines* skipped, OnValue on_value) {
  const fs::path file = resolve_metrics(path);
  auto scan = history_of(file);
  if (!scan) return scan.error();
  auto rows = ShownRowReader::open(file, *scan);
  if (!rows) return rows.error();
  if (skipped) rows->skip_bad_lines();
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
  if (skipped) skipped->add(rows->skipped());
  return core::ok();
}

// The last value of each name in one range of the file.
struct LastValues {
  uint64_t from = 0, to = 0;
  std::vector<std::string> names;  // in order of first appearance in the range
  std::vector<double> last;
  uint64_t lines = 0;
  bool failed = false;
  SkippedLines skipped;
};

// Final values of a file with rewinds: the rows they leave shown.
core::Result<std::map<std::string, double>> final_shown_metrics(const fs::path& file, const RewindScan* scan,
                                                                uint64_t chunk, SkippedLines* skipped) {
  std::map<std::string, double> out;
  uint64_t lines = 0;
  SkippedLines gone_past;
  const auto open_range = [&](const LastValues& part) {
    return [&](uint64_t base) {
      auto rows = ShownRowReader::open_range(file, *scan, part.from, part.to, base);
      if (rows && skipped) rows->skip_bad_lines();
      return rows;
    };
  };
  ZILK_TRY(in_file_order(
      scan->end, chunk,
      [&](uint64_t from, uint64_t to) {
        LastValues part;
        part.from = from;
        part.to = to;
        NameIndex names;
        RangeRead read = each_shown_row(
            file, *scan, from, to,
            [&](const MetricRow& row) {
              const std::span<const size_t> ks = names.intern_row(row);
              for (size_t i = 0; i < ks.size(); ++i) {
                if (ks[i] >= part.last.size()) part.last.resize(ks[i] + 1);
                part.last[ks[i]] = row.values[i].second;
              }
            },
            skipped != nullptr);
        part.names = names.names();
        part.lines = read.lines;
        part.failed = read.failed;
        part.skipped = std::move(read.skipped);
        return part;
      },
      [&](LastValues& part) -> core::Status {
        if (part.failed) return error_in_range(open_range(part), lines);
        add_skipped_in_range(gone_past, part.skipped, open_range(part), lines);
        lines += part.lines;
        for (size_t k = 0; k < part.names.size(); ++k) out.insert_or_assign(std::move(part.names[k]), part.last[k]);
        return core::ok();
      }));
  if (skipped) skipped->add(gone_past);
  return out;
}

// Lines read again for the last values of one range; when these lie on
// more lines than this, the range is read again whole instead.
constexpr size_t kMostLinesAgain = 16;

// One range of a file read for its names and steps only, every number
// checked but none converted; then the lines that hold each name's last
// value (most often just the range's last row) are read again in full.
LastValues last_values(const fs::path& file, uint64_t from, uint64_t to, bool skip_bad) {
  LastValues part;
  part.from = from;
  part.to = to;
  auto rows = MetricRowReader::open_range(file, from, to);
  if (!rows) {
    part.failed = true;
    return part;
  }
  rows->skip_values();
  if (skip_bad) rows->skip_bad_lines();
  NameIndex names;
  std::vector<uint64_t> at;  // where the line of each name's last value starts
  for (;;) {
    auto row = rows->next();
    if (!row) {
      part.failed = true;
      break;
    }
    if (*row == nullptr) break;
    const uint64_t offset = rows->row_offset();
    for (const size_t k : names.intern_row(**row)) {
      if (k >= at.size()) at.resize(k + 1);
      at[k] = offset;
    }
  }
  part.lines = rows->lines_read();
  part.names = names.names();
  part.skipped = rows->skipped();
  if (part.failed) return part;
  part.last.resize(at.size());

  // The names by the line of their last value.
  std::vector<size_t> order(at.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at[a] < at[b]; });
  size_t lines_again = 0;
  for (size_t i = 0; i < order.size(); ++i) lines_again += i == 0 || at[order[i]] != at[order[i - 1]];

  // Reading differently the second time means the file was rewritten.
  if (lines_again > kMostLinesAgain) {
    auto again = MetricRowReader::open_range(file, from, to);
    part.failed = !again;
    if (again && skip_bad) again->skip_bad_lines();
    while (!part.failed) {
      auto row = again->next();
      if (!row || *row == nullptr) {
        part.failed = !row;
        break;
      }
      const auto& values = (*row)->values;
      for (size_t i = 0; i < values.size() && !part.failed; ++i) {
        const size_t k = names.find(i, values[i].first);
        part.failed = k == NameIndex::npos;
        if (!part.failed) part.last[k] = values[i].second;
      }
    }
    return part;
  }
  for (size_t i = 0; i < order.size() && !part.failed;) {
    const uint64_t offset = at[order[i]];
    auto again = MetricRowReader::open_range(file, offset, offset + 1);
    const MetricRow* row = nullptr;
    if (again) {
      auto read = again->next();
      if (read) row = *read;
    }
    part.failed = row == nullptr;
    for (; i < order.size() && at[order[i]] == offset && !part.failed; ++i) {
      const std::string& name = part.names[order[i]];
      const auto it = std::lower_bound(row->values.begin(), row->values.end(), name,
                                       [](const auto& value, const std::string& n) { return value.first < n; });
      part.failed = it == row->values.end() || it->first != name;
      if (!part.failed) part.last[order[i]] = it->second;
    }
  }
  return part;
}

}  // namespace

core::Result<std::map<std::string, double>> final_metrics(const fs::path& path, uint64_t chunk,
                                                          SkippedLines* skipped) {
  const fs::path file = resolve_metrics(path);
  auto scan = history_of(file);
  if (!scan) return scan.error();
  if (scan->index.any()) return final_shown_metrics(file, &*scan, chunk, skipped);
  // No rewind: each range's names and steps alone, and the lines of their
  // last values.
  std::map<std::string, double> out;
  uint64_t lines = 0;
  SkippedLines gone_past;
  const auto open_range = [&](const LastValues& part) {
    return [&](uint64_t base) {
      auto rows = MetricRowReader::open_range(file, part.from, part.to, base);
      if (rows && skipped) rows->skip_bad_lines();
      return rows;
    };
  };
  ZILK_TRY(in_file_order(
      scan->end, chunk, [&](uint64_t from, uint64_t to) { return last_values(file, from, to, skipped != nullptr); },
      [&](LastValues& part) -> core::Status {
        if (part.failed) return error_in_range(open_range(part), lines);
        add_skipped_in_range(gone_past, part.skipped, open_range(part), lines);
        lines += part.lines;
        for (size_t k = 0; k < part.names.size(); ++k) out.insert_or_assign(std::move(part.names[k]), part.last[k]);
        return core::ok();
      }));
  if (skipped) skipped->add(gone_past);
  return out;
}

core::Result<std::map<std::string, MetricStats>> metric_stats(const fs::path& path, SkippedLines* skipped) {
  std::vector<std::pair<std::string, MetricStats>> by_order;
  auto st = each_value(path, skipped, [&](size_t k, bool fresh, uint64_t, std::string_view name, double v) {
    if (fresh) by_order.emplace_back(std::string(name), MetricStats{v, NAN, NAN, 0});
    MetricStats& s = by_order[k].second;
    s.last = v;
    ++s.count;
    if (std::isnan(v)) return;
    if (std::isnan(s.min) || v < s.min) s.min = v;
    if (std::isnan(s.max) || v > s.max) s.max = v;
  });
  if (!st) return st.error();
  std::map<std::string, MetricStats> out;
  for (auto& [name, s] : by_order) out.emplace(std::move(name), s);
  return out;
}

bool names_a_run(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return true;
  for (const std::string_view name : {kRunMetaFile, kMetricsFile, kEventsFile})
    if (fs::exists(fs::symlink_status(path / std::string(name), ec))) return true;
  return false;
}

core::Result<std::vector<NamedRun>> runs_named(const std::vector<fs::path>& paths,
                                               const std::optional<std::string>& project,
                                               const RunWarnings& warnings) {
  const double now = wall_clock_secs();
  const std::string this_host = host_name();
  std::vector<NamedRun> out;
  for (const fs::path& p : paths) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return core::ZilkError::io(ec).with_path(p);
    }
    if (!fs::is_directory(st)) {
      // A metrics file: the run of the directory holding it.
      NamedRun run{p, std::nullopt};
      const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
      if (auto opened = RunDir::open(dir); opened && opened->has_meta()) run.info = run_info(*opened, now, this_host);
      if (!project || (run.info && run.info->project == *project)) out.push_back(std::move(run));
      continue;
    }
    if (names_a_run(p)) {
      auto opened = RunDir::open(p);
      if (!opened) return opened.error();
      NamedRun run{p, run_info(*opened, now, this_host)};
      if (warnings)
        for (const RunWarning& w : opened->warnings()) warnings(p, w, false);
      if (!project || (run.info && run.info->project == *project)) out.push_back(std::move(run));
      continue;
    }
    auto listed = list_runs(p, warnings);
    if (!listed) return listed.error();
    if (listed->empty()) return core::ZilkError::message("no runs found in " + p.native());
    for (RunInfo& info : *listed) {
      if (project && info.project != *project) continue;
      fs::path dir = p / info.name;
      out.push_back({std::move(dir), std::move(info)});
    }
  }
  return out;
}

core::Result<MetricRange> read_metric_range(const fs::path& file, std::string_view metric, uint64_t from, uint64_t to,
                                            size_t columns, const RewindScan* scan) {
  std::optional<RewindScan> scanned;
  if (!scan) {
    auto first = history_of(file);
    if (!first) return first.error();
    scanned = std::move(*first);
    scan = &*scanned;
  }
  if (columns == 0 || columns > kMaxRangeColumns) columns = kMaxRangeColumns;
  // Memory stays bounded: past 4 points a column, the samples are thinned
  // as they come.
  core::ThinSeries fine(4 * columns, columns);
  auto rows = ShownRowReader::open(file, *scan);
  if (!rows) return rows.error();
  rows->skip_bad_lines();
  rows->only_steps(from, to);
  for (;;) {
    auto row = rows->next();
    if (!row) return row.error();
    if (*row == nullptr) break;
    const MetricRow& r = **row;
    if (r.step < from || r.step > to) continue;
    for (const auto& [name, value] : r.values)
      if (name == metric) fine.add(r.step, value);
  }
  return MetricRange{fine.count(), fine.drawn(0, UINT64_MAX, 0)};
}

core::Result<std::vector<core::BaselineSeries>> load_baseline(const fs::path& path, SkippedLines* skipped) {
  std::vector<core::BaselineSeries> series;
  auto st = each_value(path, skipped, [&](size_t k, bool fresh, uint64_t step, std::string_view name, double v) {
    if (fresh) series.push_back(core::BaselineSeries{std::string(name), {}, {}});
    series[k].steps.push_back(step);
    series[k].values.push_back(v);
  });
  if (!st) return st.error();
  return series;
}

}  // namespace zilk::store
