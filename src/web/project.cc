#include "web/project.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>

#include "core/decode.h"
#include "core/display.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "core/warn.h"
#include "store/fileio.h"
#include "store/meta.h"
#include "store/rewind.h"
#include "store/runs.h"
#include "core/thin.h"

namespace zilk::web {
namespace fs = std::filesystem;

// --- Reading a run -------------------------------------------------------------

namespace {

void append_text(std::string& out, const std::string& s) { core::append_json_string(out, s); }

// A config document as the run table shows it: each flattened key
// (store::flatten_config) with its value's text, cut at 200 bytes.
void flatten(const core::JsonValue& doc, std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& [key, v] : store::flatten_config(doc)) {
    std::string text;
    if (v.is_string()) text = v.as_string();
    else core::append_json_compact(text, v);
    if (text.size() > 200) text = text.substr(0, 197) + "...";
    out.emplace_back(key, core::to_valid_utf8(text));
  }
}

std::string lower(std::string s) {
  // The cast to unsigned char is required: tolower() is undefined for negative values, which bytes
  // above 127 are where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void append_optional_uint(std::string& out, const std::optional<uint64_t>& v) {
  if (v) out += std::to_string(*v); else out += "null";
}
void append_optional_number(std::string& out, const std::optional<double>& v) {
  if (v) core::append_json_number(out, *v); else out += "null";
}

// ,"run_name":..,"tags":[..]
void append_naming(std::string& out, const ProjectRunData& r) {
  out += ",\"run_name\":";
  if (r.run_name) append_text(out, *r.run_name); else out += "null";
  out += ",\"tags\":[";
  for (size_t i = 0; i < r.tags.size(); ++i) {
    if (i) out += ',';
    append_text(out, r.tags[i]);
  }
  out += ']';
}

// Writes two parallel arrays, where entry i of each belongs to sample i. The caller supplies the
// braces and the commas around them.
void append_points(std::string& out, const std::vector<SamplePoint>& pts) {
  out += "\"steps\":[";
  for (size_t i = 0; i < pts.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(pts[i].step);
  }
  out += "],\"values\":[";
  for (size_t i = 0; i < pts.size(); ++i) {
    if (i) out += ',';
    core::append_json_number(out, pts[i].value);
  }
  out += ']';
}

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

}  // namespace

void warn_unreadable_run(const std::string& run, const std::string& text) {
  core::warn("cannot read run " + run + ": " + text);
}

ProjectStore::ProjectStore(fs::path log_dir, ProjectWarning warn)
    : log_dir_(std::move(log_dir)), warn_(std::move(warn)) {}

core::Result<std::shared_ptr<ProjectStore>> ProjectStore::start(const fs::path& log_dir, ProjectWarning warn) {
  std::error_code ec;
  fs::directory_iterator probe(log_dir, ec);
  if (ec) return core::ZilkError::io(ec).with_path(log_dir);
  auto store = std::make_shared<ProjectStore>(log_dir, std::move(warn));
  if (const char* hold = std::getenv("ZILK_PROJECT_READ_HOLD"); hold && *hold) store->hold_ = hold;
  store->reader_ = core::spawn_thread([raw = store.get()] { raw->reader_loop(); });
  return store;
}

core::Result<std::shared_ptr<ProjectStore>> ProjectStore::open(const fs::path& log_dir, ProjectWarning warn) {
  auto store = start(log_dir, std::move(warn));
  if (store) (*store)->wait_read();
  return store;
}

ProjectStore::~ProjectStore() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void ProjectStore::reader_loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || wanted_; });
      if (stop_) return;
      wanted_ = false;
      scanning_ = true;
    }
    (void)rescan();  // a log directory gone for a moment keeps what was read
    {
      std::lock_guard lock(mu_);
      scanning_ = false;
      refreshed_ = std::chrono::steady_clock::now();
      if (!read_once_) {
        read_once_ = true;
        ++generation_;  // the page drops its progress
        cache_.clear();
      }
    }
    read_.notify_all();
  }
}

void ProjectStore::wait_read() {
  std::unique_lock lock(mu_);
  read_.wait(lock, [&] { return read_once_ || stop_; });
}

ProjectStore::Progress ProjectStore::progress() {
  std::lock_guard lock(mu_);
  return {read_once_ ? listed_runs_ : read_runs_, listed_runs_, read_once_};
}

void ProjectStore::warn_once(const std::string& run, const std::string& text) {
  // One warning per run name: later errors of the same run are not told, even if their text
  // differs. The name is noted also when there is no callback.
  if (warned_.insert(run).second && warn_) warn_(run, text);
}

namespace {

// What to warn of lines of a run's metrics file that did not read.
std::string skipped_text(const store::SkippedLines& skipped) {
  std::string text = skipped.first ? skipped.first->to_string() : std::string("a line did not read");
  if (skipped.count > 1) text += " (and " + std::to_string(skipped.count - 1) + " more lines that do not read)";
  return text;
}

// An error about a file of the log directory, naming the file from there:
// the page shows where a run's problem is without the server's own paths.
std::string from_log_dir(std::string text, const fs::path& log_dir) {
  const std::string prefix = (log_dir / "").native();
  for (size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
  return text;
}

}  // namespace

std::optional<std::string> ProjectStore::read_metrics(ProjectRunData& run) {
  if (!run.follower) run.follower = std::make_unique<store::RowFollower>(log_dir_ / run.name / store::kMetricsFile);
  store::RowFollower& rows = *run.follower;
  const auto reset = [&run] {
    run.series.clear();
    run.series_index.clear();
  };
  // The series of the last row's names, looked up again only for a row
  // with other names (see MetricRow::names_id).
  std::vector<size_t> series_of;
  uint64_t series_of_names = 0;
  const auto add = [&](const core::MetricRow& row) {
    if (row.names_id == 0 || row.names_id != series_of_names) {
      series_of.clear();
      for (const auto& [name, value] : row.values) {
        auto it = run.series_index.find(name);
        if (it == run.series_index.end()) {
          it = run.series_index.emplace(std::string(name), run.series.size()).first;
          run.series.emplace_back(std::string(name));
        }
        series_of.push_back(it->second);
      }
      series_of_names = row.names_id;
    }
    for (size_t i = 0; i < row.values.size(); ++i) run.series[series_of[i]].add(row.step, row.values[i].second);
  };
  // New rows go straight into the series until one rewinds: then rows
  // already held may be superseded, and what the file shows is read again.
  bool rewind = false;
  for (;;) {
    auto row = rows.next();
    if (rows.take_reset()) {  // replaced or cut back: read from its start
      reset();
      series_of_names = 0;
      run.rewound = false;
      rewind = false;
    }
    if (!row) {
      run.error = from_log_dir(row.error().to_string(), log_dir_);
      return run.error;
    }
    if (*row == nullptr) break;
    if (rows.rewinds_to()) rewind = true;
    if (!rewind) add(**row);
  }
  if (rewind) {
    reset();
    series_of_names = 0;
    run.rewound = true;
    const store::RewindScan scan = rows.scan();  // outlives the reader
    auto shown = store::ShownRowReader::open(rows.path(), scan);
    if (!shown) {
      run.error = from_log_dir(shown.error().to_string(), log_dir_);
      return run.error;
    }
    shown->skip_bad_lines();
    for (;;) {
      auto row = shown->next();
      if (!row) {
        run.error = from_log_dir(row.error().to_string(), log_dir_);
        return run.error;
      }
      if (*row == nullptr) break;
      add(**row);
    }
  }
  if (rows.skipped()) {
    const std::string text = from_log_dir(skipped_text(rows.skipped()), log_dir_);
    if (run.error.empty()) run.error = text;
    return text;
  }
  return std::nullopt;
}

namespace {

// Runs read under the lock at a time: a request waits for at most these.
constexpr size_t kReadBatch = 8;
// While the first look goes on, the page is told of new runs this often.
constexpr auto kFillInterval = std::chrono::milliseconds(1000);
constexpr auto kHoldPoll = std::chrono::milliseconds(10);

}  // namespace

core::Status ProjectStore::rescan() {
  // The directory is listed, and the configs of runs not seen before read,
  // without the lock: on a network mount these are the long part.
  std::vector<std::pair<std::string, std::string>> skipped, unread;
  auto listed = store::list_runs(log_dir_, [&](const fs::path& dir, const store::RunWarning& w, bool skips) {
    (skips ? skipped : unread).emplace_back(core::to_valid_utf8(dir.filename().native()), from_log_dir(w.text, log_dir_));
  });
  if (!listed) return listed.error();
  std::set<std::string, std::less<>> configured;
  {
    std::lock_guard lock(mu_);
    if (stop_) return core::ok();
    for (const auto& r : runs_)
      if (r.config_read) configured.insert(r.name);
  }
  std::vector<std::optional<core::Result<std::optional<core::JsonValue>>>> configs(listed->size());
  core::for_each_index(listed->size(), 2, [&](size_t i) {
    if (!configured.count((*listed)[i].name)) configs[i] = store::read_run_config(log_dir_ / (*listed)[i].name);
  });

  std::unique_lock lock(mu_);
  if (stop_) return core::ok();
  std::map<std::string, ProjectRunData*, std::less<>> old;
  for (auto& r : runs_) old.emplace(r.name, &r);
  std::vector<ProjectRunData> next;
  next.reserve(listed->size() + skipped.size());
  bool changed = listed->size() + skipped.size() != runs_.size();
  for (size_t i = 0; i < listed->size(); ++i) {
    const store::RunInfo& info = (*listed)[i];
    ProjectRunData run;
    if (auto it = old.find(info.name); it != old.end()) {
      run = std::move(*it->second);
    } else {
      run.name = info.name;
      run.colour = next_colour_++;
      changed = true;
    }
    const std::string status = lower(info.status_text());
    const bool so_far = !info.steps;
    const std::optional<uint64_t> steps = so_far ? info.steps_so_far : info.steps;
    if (status != run.status || steps != run.steps || so_far != run.so_far || info.run_name != run.run_name ||
        info.tags != run.tags)
      changed = true;
    run.status = status;
    run.steps = steps;
    run.duration_secs = so_far ? info.duration_so_far : info.duration_secs;
    run.so_far = so_far;
    run.run_name = info.run_name;
    run.tags = info.tags;
    run.start_time_secs = info.start_time_secs;
    run.slurm_job_id = info.slurm_job_id;
    run.slurm_array_task_id = info.slurm_array_task_id;
    if (!run.config_read && configs[i]) {
      // A sidecar writes it once the client has started the run.
      const auto& config = *configs[i];
      if (!config) {
        run.config_read = true;
        unread.emplace_back(run.name, from_log_dir(config.error().to_string(), log_dir_));
        changed = true;
      } else if (*config) {
        run.config_read = true;
        flatten(**config, run.config);
        changed = true;
      }
    }
    next.push_back(std::move(run));
  }
  const size_t listed_runs = next.size();
  for (auto& [name, error] : skipped) {
    ProjectRunData run;
    if (auto it = old.find(name); it != old.end()) run = std::move(*it->second);
    else run.colour = next_colour_++;
    run.name = name;
    run.status = "unreadable";
    run.error = error;
    next.push_back(std::move(run));
  }
  runs_ = std::move(next);
  listed_runs_ = listed_runs;
  const auto bump = [&] {
    ++generation_;
    cache_.clear();
    bumped_ = std::chrono::steady_clock::now();
    changed = false;
  };
  // The first look shows the table at once, the series as they come.
  if (!read_once_ && changed) bump();
  // A test setting: while the file it names exists, the first look waits
  // here, as one on a slow file system would, so that a server whose reading
  // is not done can be looked at.
  while (!read_once_ && !hold_.empty() && !stop_ && fs::exists(hold_)) wake_.wait_for(lock, kHoldPoll);
  if (stop_) return core::ok();

  // Runs are read a few at a time under the lock, two threads each time;
  // their warnings are told in catalogue order.
  for (size_t begin = 0; begin < listed_runs; begin += kReadBatch) {
    if (begin) {
      lock.unlock();
      lock.lock();  // requests waiting go first
      if (stop_) return core::ok();
    }
    const size_t end = std::min(listed_runs, begin + kReadBatch);
    std::vector<uint64_t> before(end - begin);
    std::vector<std::optional<std::string>> warnings(end - begin);
    for (size_t i = begin; i < end; ++i) before[i - begin] = runs_[i].offset();
    std::atomic<size_t> next_run{begin};
    const auto read_some = [&] {
      for (size_t i; (i = next_run.fetch_add(1)) < end;) warnings[i - begin] = read_metrics(runs_[i]);
    };
    core::run_beside(read_some, end - begin > 1);
    for (size_t i = begin; i < end; ++i) {
      if (runs_[i].offset() != before[i - begin]) changed = true;
      if (warnings[i - begin]) warn_once(runs_[i].name, *warnings[i - begin]);
    }
    read_runs_ = end;
    if (!read_once_ && changed && std::chrono::steady_clock::now() - bumped_ >= kFillInterval) bump();
  }
  for (auto& [name, text] : unread) {
    const auto run = std::find_if(runs_.begin(), runs_.end(), [&](const ProjectRunData& r) { return r.name == name; });
    if (run != runs_.end() && run->error.empty()) run->error = text;
    warn_once(name, text);
  }
  for (auto& [name, error] : skipped) warn_once(name, error);
  if (changed || generation_ == 0) bump();
  return core::ok();
}

void ProjectStore::refresh_if_stale() {
  {
    std::lock_guard lock(mu_);
    if (scanning_ || wanted_ || std::chrono::steady_clock::now() - refreshed_ < kRefreshInterval) return;
    wanted_ = true;
  }
  wake_.notify_all();
}

uint64_t ProjectStore::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

// The caller holds `mu_`, also while `build` runs. Documents are shared pointers, so one still
// being sent outlives the clearing of the cache.
std::shared_ptr<const std::string> ProjectStore::cached(const std::string& key,
                                                        const std::function<std::string()>& build) {
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  if (cache_.size() >= 8) cache_.clear();  // a handful of views at a time
  auto doc = std::make_shared<const std::string>(build());
  cache_.emplace(key, doc);
  return doc;
}

std::shared_ptr<const std::string> ProjectStore::document() {
  std::unique_lock lock(mu_);
  read_.wait(lock, [&] { return read_once_ || stop_; });  // the whole project, as its first look read it
  return cached("all", [&] {
    std::string out = "{\"runs\":[";
    bool first_run = true;
    for (const auto& r : runs_) {
      if (r.status == "unreadable") continue;
      if (!first_run) out += ',';
      first_run = false;
      out += "{\"name\":";
      append_text(out, r.name);
      append_naming(out, r);
      out += ",\"metrics\":[";
      for (size_t j = 0; j < r.series.size(); ++j) {
        if (j) out += ',';
        out += "{\"label\":";
        append_text(out, r.series[j].label());
        out += ',';
        append_points(out, r.series[j].drawn(0, kAll, kProjectBuckets));
        out += '}';
      }
      out += "]}";
    }
    out += "]}";
    return out;
  });
}

std::shared_ptr<const std::string> ProjectStore::metric_document(std::string_view wanted, size_t points,
                                                                 size_t offset, size_t limit) {
  std::lock_guard lock(mu_);
  std::vector<std::string> labels;
  std::set<std::string, std::less<>> seen;
  size_t with_metric = 0, all_series = 0;
  uint64_t held = 0;
  for (const auto& r : runs_) {
    all_series += r.series.size();
    for (const auto& s : r.series) {
      held += std::min<uint64_t>(s.count(), 4 * points);
      if (seen.insert(s.label()).second) labels.push_back(s.label());
    }
  }
  // Listed as every view shows metrics: the training's groups, then sys/.
  {
    std::vector<std::string> shown;
    shown.reserve(labels.size());
    for (size_t i : core::display_order(labels)) shown.push_back(std::move(labels[i]));
    labels = std::move(shown);
  }
  std::string metric(wanted);
  if (metric.empty() || !seen.count(metric)) {
    const auto first = core::default_metric(labels);
    metric = first ? labels[*first] : std::string();
  }
  for (const auto& r : runs_) with_metric += r.series_index.count(metric);
  // A small project sends every metric, so the page switches without
  // asking again; a large one only the chosen metric. Either way the
  // document stays near kDocumentPoints samples.
  const bool complete = held <= kDocumentPoints;
  const size_t included = std::max<size_t>(1, complete ? all_series : with_metric);
  const size_t buckets = std::min<size_t>(points, std::max<size_t>(1, kDocumentPoints / (4 * included)));
  const size_t first = std::min(offset, runs_.size());
  const size_t last = first + std::min(limit, runs_.size() - first);
  const std::string key = (complete ? std::string() : metric) + '\n' + std::to_string(buckets) + '\n' +
                          std::to_string(first) + '\n' + std::to_string(last);
  return cached(key, [&] {
    std::string out = "{\"generation\":" + std::to_string(generation_) + ",\"complete\":";
    out += complete ? "true" : "false";
    out += ",\"total\":" + std::to_string(runs_.size()) + ",\"offset\":" + std::to_string(first);
    out += ",\"reading\":";
    if (read_once_) out += "null";
    else out += "{\"read\":" + std::to_string(read_runs_) + ",\"runs\":" + std::to_string(listed_runs_) + '}';
    out += ",\"metric\":";
    if (metric.empty()) out += "null"; else append_text(out, metric);
    out += ",\"labels\":[";
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) out += ',';
      append_text(out, labels[i]);
    }
    out += "],\"runs\":[";
    for (size_t i = first; i < last; ++i) {
      const auto& r = runs_[i];
      if (i != first) out += ',';
      out += "{\"name\":";
      append_text(out, r.name);
      out += ",\"status\":";
      append_text(out, r.status);
      out += ",\"steps\":";
      append_optional_uint(out, r.steps);
      out += ",\"duration\":";
      append_optional_number(out, r.duration_secs);
      out += r.so_far ? ",\"so_far\":true" : ",\"so_far\":false";
      out += ",\"start\":";
      core::append_json_number(out, r.start_time_secs);
      out += ",\"job\":";
      if (r.slurm_job_id.empty()) out += "null"; else append_text(out, r.slurm_job_id);
      out += ",\"task\":";
      if (r.slurm_array_task_id.empty()) out += "null"; else append_text(out, r.slurm_array_task_id);
      out += ",\"error\":";
      if (r.error.empty()) out += "null"; else append_text(out, r.error);
      out += ",\"colour\":" + std::to_string(r.colour) + ",\"config\":{";
      for (size_t k = 0; k < r.config.size(); ++k) {
        if (k) out += ',';
        append_text(out, r.config[k].first);
        out += ':';
        append_text(out, r.config[k].second);
      }
      out += '}';
      append_naming(out, r);
      out += ",\"metrics\":[";
      bool first_series = true;
      for (const auto& s : r.series) {
        if (!complete && s.label() != metric) continue;
        if (!first_series) out += ',';
        first_series = false;
        out += "{\"label\":";
        append_text(out, s.label());
        out += ",\"n\":" + std::to_string(s.count()) + ",\"last\":";
        core::append_json_number(out, s.last());
        out += ",\"min\":";
        append_optional_number(out, s.lowest());
        out += ",\"max\":";
        append_optional_number(out, s.highest());
        out += s.whole() ? ",\"whole\":true," : ",\"whole\":false,";
        append_points(out, s.drawn(0, kAll, buckets));
        out += '}';
      }
      out += "]}";
    }
    out += "]}";
    return out;
  });
}

std::shared_ptr<const std::string> ProjectStore::series_json(std::string_view run_name, std::string_view metric,
                                                             uint64_t from, uint64_t to, size_t buckets) {
  std::vector<SamplePoint> pts;
  uint64_t n = 0;
  std::optional<store::RewindScan> scan;  // of the rows followed, when the file must be read
  bool rewound = false;
  {
    std::lock_guard lock(mu_);
    const auto run = std::find_if(runs_.begin(), runs_.end(), [&](const auto& r) { return r.name == run_name; });
    if (run == runs_.end()) return nullptr;
    const auto it = run->series_index.find(metric);
    if (it == run->series_index.end()) return nullptr;
    const SeriesData& s = run->series[it->second];
    pts = s.drawn(from, to, 0);
    // Held buckets fine enough for the columns asked for: no need to read.
    if (s.whole() || (buckets && pts.size() >= 2 * buckets)) {
      n = s.whole() ? pts.size() : 0;
    } else if (run->follower) {
      scan = run->follower->scan();
      rewound = run->rewound;
    }
  }
  if (scan) {
    // Read the file again for this series in the range.
    if (!rewound) scan->index = store::RewindIndex();  // every row up to the end followed
    if (auto read = store::read_metric_range(log_dir_ / std::string(run_name) / store::kMetricsFile, metric, from, to,
                                             std::min(buckets, kMaxSeriesBuckets), &*scan)) {
      n = read->n;
      pts = std::move(read->points);
    }
  }
  if (buckets) {
    const auto keep = core::decimate(pts.size(), buckets, [&](size_t i) { return pts[i].value; });
    if (keep.size() != pts.size()) {
      std::vector<SamplePoint> thinned;
      for (size_t i : keep) thinned.push_back(pts[i]);
      pts = std::move(thinned);
    }
  }
  auto out = std::make_shared<std::string>("{\"run\":");
  append_text(*out, std::string(run_name));
  *out += ",\"metric\":";
  append_text(*out, std::string(metric));
  *out += ",\"n\":" + std::to_string(n) + ',';
  append_points(*out, pts);
  *out += '}';
  return out;
}

}  // namespace zilk::web
