#include "store/runs.h"

#include <linux/magic.h>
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
#include "core/warn.h"
#include "store/chunks.h"
#include "store/export.h"
#include "store/fileio.h"
#include "store/lines.h"
#include "store/meta.h"
#include "store/rewind.h"

namespace zilk::store {
namespace fs = std::filesystem;

void warn_skipped_run(const fs::path& run_dir, const core::ZilkError& error) {
  core::warn("skipping run " + run_dir.native() + ": " + error.to_string());
}

std::string RunInfo::status_text() const {
  if (status) return *status;
  return lost ? "lost" : "running";
}

core::Result<Heartbeat> read_heartbeat(const fs::path& run_dir) {
  const fs::path file = run_dir / "heartbeat.json";
  auto text = read_file(file);
  if (!text) return text.error();
  Heartbeat beat;
  auto st = core::struct_from_json(*text, "struct Heartbeat",
                                   {{"time_secs", &beat.time_secs},
                                    {"host", &beat.host},
                                    {"pid", &beat.pid},
                                    {"step", &beat.step}});
  if (!st) return st.error().with_path(file);
  return beat;
}

bool heartbeat_lost(const Heartbeat& beat, double now, std::string_view this_host) {
  if (!(now - beat.time_secs <= kLostAfterSecs)) return true;
  if (beat.host.empty() || beat.host != this_host) return false;
  if (beat.pid == 0 || beat.pid > static_cast<uint64_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(beat.pid), 0) != 0 && errno == ESRCH;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

namespace {

// The step of the last complete row in the last `want` bytes of a file of
// `size` bytes; nullopt when that row may start before them.
std::optional<std::optional<uint64_t>> last_row_step_in_tail(int fd, uint64_t size, size_t want) {
  using Answer = std::optional<uint64_t>;
  const uint64_t from = size > want ? size - want : 0;
  std::string tail(size - from, '\0');
  const ssize_t n = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(from));
  if (n <= 0) return Answer();
  tail.resize(static_cast<size_t>(n));
  // Only complete lines: a row being written has no line feed yet.
  size_t end = tail.rfind('\n');
  core::JsonReader reader;
  while (end != std::string::npos && end > 0) {
    const size_t start = tail.rfind('\n', end - 1);
    if (start == std::string::npos && from > 0) return std::nullopt;  // cut row
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    std::string_view line(tail.data() + begin, end - begin);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      auto row = reader.read_metric_row(line, core::MetricRowOptions{.null_as_nan = true, .lenient = true});
      if (!row) return Answer();
      return Answer((*row)->step);
    }
    if (start == std::string::npos) break;
    end = start;
  }
  if (from > 0) return std::nullopt;  // only blank lines, or part of one line
  return Answer();
}

}  // namespace

std::optional<uint64_t> last_row_step(const fs::path& metrics_file) {
  // The last row fits in this much of the file's end in every real run; a
  // longer one just gives no answer. A listing reads thousands of these, so
  // a small tail is tried first.
  constexpr size_t kTail = 64 * 1024;
  auto fd = open_run_file(metrics_file);
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || st.st_size <= 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  for (size_t want = 4096;; want = kTail) {
    if (auto step = last_row_step_in_tail(fd->get(), size, want)) return *step;
    if (want == kTail || size <= want) return std::nullopt;
  }
}

namespace {

// How far a run without a summary got, and whether its recorder is gone:
// steps from its last row or its heartbeat, time from its start to its last
// sign of life (the metrics file's last write, or the heartbeat).
void read_progress(const fs::path& dir, RunInfo& info, double now, const std::string& this_host) {
  std::optional<uint64_t> steps;
  std::optional<double> last_seen;
  const fs::path metrics = dir / "metrics.jsonl";
  if (auto last = last_row_step(metrics)) steps = *last + 1;
  struct stat st{};
  if (::stat(metrics.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    last_seen = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  if (auto beat = read_heartbeat(dir)) {
    if (!steps || beat->step > *steps) steps = beat->step;
    info.lost = heartbeat_lost(*beat, now, this_host);
    if (info.lost || !last_seen || beat->time_secs > *last_seen) last_seen = beat->time_secs;
  }
  info.steps_so_far = steps;
  if (last_seen && std::isfinite(*last_seen - info.start_time_secs) && *last_seen >= info.start_time_secs)
    info.duration_so_far = *last_seen - info.start_time_secs;
}

}  // namespace

namespace {

// What one directory of a log directory holds: not a run, a run, or a run
// whose run.meta could not be read.
struct ListedDir {
  std::optional<RunInfo> run;
  std::optional<core::ZilkError> skipped;
};

ListedDir read_run_dir(const fs::directory_entry& entry, double now, const std::string& this_host) {
  ListedDir out;
  std::error_code kind_ec;
  // Both tests follow symbolic links (the entry knows the type of anything
  // else from the listing); anything unreadable is simply not a run.
  if (!entry.is_directory(kind_ec)) return out;
  const fs::path& dir = entry.path();
  const fs::path meta_file = dir / "run.meta";
  if (!fs::is_regular_file(meta_file, kind_ec)) return out;

  auto meta = read_run_meta(meta_file);
  if (!meta) {
    const core::ZilkError& e = meta.error();
    // Parse errors do not carry the file yet; read errors already do.
    out.skipped = e.kind() == core::ZilkError::Kind::Io ? e : e.with_path(meta_file);
    return out;
  }
  RunInfo info;
  info.name = core::to_valid_utf8(dir.filename().native());
  info.project = std::move(meta->project);
  info.start_time_secs = meta->start_time_secs;
  info.run_name = std::move(meta->name);
  info.tags = std::move(meta->tags);
  info.notes = std::move(meta->notes);
  if (auto summary = read_summary(dir / "summary.json")) {
    info.steps = summary->steps;
    info.duration_secs = summary->duration_secs;
    info.status = std::string(core::wire_name(summary->reason));
  } else {
    read_progress(dir, info, now, this_host);
  }
  out.run = std::move(info);
  return out;
}

// How many run directories a listing reads at once. A run is a handful of
// small file reads. On a network file system each waits a round trip, so
// many are kept in flight. A local one serves them from memory at the speed
// of the CPU, where threads beyond a few only contend for the process's
// descriptor table (100,000 runs on 15 cores: 8 threads list them in 0.54 s
// on 2.3 CPU seconds, 32 in 0.77 s on 7.4). A file system not known to be
// local is taken for a network one: the cost of a wrong guess is CPU time.
size_t reading_threads(const fs::path& log_dir) {
  constexpr size_t kLocal = 8, kNetwork = 64;
  struct statfs st {};
  if (::statfs(log_dir.c_str(), &st) != 0) return kNetwork;
  switch (static_cast<uint32_t>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1:  // ZFS
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return kLocal;
    default:
      return kNetwork;
  }
}

}  // namespace

core::Result<std::vector<RunInfo>> list_runs(const fs::path& log_dir, const SkippedRun& skipped) {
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
  std::vector<ListedDir> listed(dirs.size());
  core::for_each_index(dirs.size(), reading_threads(log_dir),
                       [&](size_t i) { listed[i] = read_run_dir(dirs[i], now, this_host); });

  std::vector<RunInfo> runs;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (listed[i].skipped) skipped(dirs[i].path(), *listed[i].skipped);
    if (listed[i].run) runs.push_back(std::move(*listed[i].run));
  }
  std::stable_sort(runs.begin(), runs.end(), [](const RunInfo& a, const RunInfo& b) {
    return std::strong_order(a.start_time_secs, b.start_time_secs) > 0;
  });
  return runs;
}

namespace {

// Calls on_value(k, fresh, step, name, value) for every value of every row a
// reader shows (no row a rewind superseded), in file order; k numbers the names by first appearance and `fresh` marks that
// first appearance.
template <class OnValue>
core::Status each_value(const fs::path& path, OnValue on_value) {
  const fs::path file = resolve_metrics(path);
  auto scan = scan_rewinds(file);
  if (!scan) return scan.error();
  auto rows = ShownRowReader::open(file, *scan);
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

namespace {

// The last value of each name in one range of the file.
struct LastValues {
  uint64_t from = 0, to = 0;
  std::vector<std::string> names;  // in order of first appearance in the range
  std::vector<double> last;
  RewindIndex rewinds;  // of every row of the range
  uint64_t lines = 0;
  bool failed = false;
};

// Final values of a file with rewinds: a first pass finds them, a second
// reads the rows they leave shown.
core::Result<std::map<std::string, double>> final_shown_metrics(const fs::path& file, uint64_t chunk) {
  auto scan = scan_rewinds(file);
  if (!scan) return scan.error();
  std::map<std::string, double> out;
  uint64_t lines = 0;
  ZILK_TRY(in_file_order(
      scan->end, chunk,
      [&](uint64_t from, uint64_t to) {
        LastValues part;
        part.from = from;
        part.to = to;
        NameIndex names;
        const RangeRead read = each_shown_row(file, *scan, from, to, [&](const MetricRow& row) {
          const std::span<const size_t> ks = names.intern_row(row);
          for (size_t i = 0; i < ks.size(); ++i) {
            if (ks[i] >= part.last.size()) part.last.resize(ks[i] + 1);
            part.last[ks[i]] = row.values[i].second;
          }
        });
        part.names = names.names();
        part.lines = read.lines;
        part.failed = read.failed;
        return part;
      },
      [&](LastValues& part) -> core::Status {
        if (part.failed) {
          return error_in_range(
              [&](uint64_t base) { return ShownRowReader::open_range(file, *scan, part.from, part.to, base); },
              lines);
        }
        lines += part.lines;
        for (size_t k = 0; k < part.names.size(); ++k) out.insert_or_assign(std::move(part.names[k]), part.last[k]);
        return core::ok();
      }));
  return out;
}

// Lines read again for the last values of one range; when these lie on
// more lines than this, the range is read again whole instead.
constexpr size_t kMostLinesAgain = 16;

// One range of a file read for its names and steps only, every number
// checked but none converted; then the lines that hold each name's last
// value (most often just the range's last row) are read again in full.
LastValues last_values(const fs::path& file, uint64_t from, uint64_t to) {
  LastValues part;
  part.from = from;
  part.to = to;
  auto rows = MetricRowReader::open_range(file, from, to);
  if (!rows) {
    part.failed = true;
    return part;
  }
  rows->skip_values();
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
    part.rewinds.note(offset, (*row)->step);
    for (const size_t k : names.intern_row(**row)) {
      if (k >= at.size()) at.resize(k + 1);
      at[k] = offset;
    }
  }
  part.lines = rows->lines_read();
  part.names = names.names();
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

core::Result<std::map<std::string, double>> final_metrics(const fs::path& path, uint64_t chunk) {
  const fs::path file = resolve_metrics(path);
  auto size = run_file_size(file);
  if (!size) return size.error();
  // One pass, on the bet that the file has no rewind; a file with one is
  // read again the way the rule needs.
  std::map<std::string, double> out;
  RewindIndex rewinds;
  uint64_t lines = 0;
  ZILK_TRY(in_file_order(
      *size, chunk, [&](uint64_t from, uint64_t to) { return last_values(file, from, to); },
      [&](LastValues& part) -> core::Status {
        if (part.failed) {
          return error_in_range([&](uint64_t base) { return MetricRowReader::open_range(file, part.from, part.to, base); },
                                lines);
        }
        lines += part.lines;
        rewinds.append(part.rewinds);
        for (size_t k = 0; k < part.names.size(); ++k) out.insert_or_assign(std::move(part.names[k]), part.last[k]);
        return core::ok();
      }));
  if (rewinds.any()) return final_shown_metrics(file, chunk);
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
