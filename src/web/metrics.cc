#include "web/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "core/decode.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "store/fileio.h"
#include "store/meta.h"
#include "store/run_dir.h"
#include "store/runs.h"

namespace zilk::web {
namespace fs = std::filesystem;

// --- Rendering ---------------------------------------------------------------

MetricsFormat negotiate_metrics_format(std::optional<std::string_view> accept) {
  if (!accept) return MetricsFormat::Prometheus;
  // Media types are case-insensitive.
  std::string lower(*accept);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  // The name is looked for anywhere in the list, without weighing q-values: `text/plain,
  // application/openmetrics-text;q=0.5` selects OpenMetrics.
  return lower.find("application/openmetrics-text") != std::string::npos ? MetricsFormat::OpenMetrics
                                                                           : MetricsFormat::Prometheus;
}

namespace {

// Makes the text valid UTF-8, then escapes the three characters that would break the line format:
// a run named a"b is written a\"b, where a bare quote would end the value early.
void append_label_value(std::string& out, std::string_view raw) {
  const std::string v = core::to_valid_utf8(raw);
  for (const char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

void append_value(std::string& out, double v) {
  // JSON has no spelling for these, so they are handled before the JSON number writer is reached.
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v > 0 ? "+Inf" : "-Inf";
  else core::append_json_number(out, v);
}

// Holds views only: the names and values must outlive the append_sample call that uses them.
struct Labels {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
};

// Writes one line such as `name{a="x",b="y"} 3`. Only label values are escaped; `name`, the label
// names and `value` go out as given.
void append_sample(std::string& out, std::string_view name, const Labels& labels, std::string_view value) {
  out += name;
  out += '{';
  for (size_t i = 0; i < labels.pairs.size(); ++i) {
    if (i) out += ',';
    out += labels.pairs[i].first;
    out += "=\"";
    append_label_value(out, labels.pairs[i].second);
    out += '"';
  }
  out += "} ";
  out += value;
  out += '\n';
}

// Info is a type in OpenMetrics only; the Prometheus format gets it as a gauge under its full
// name.
enum class Kind { Gauge, Counter, Info };

// HELP and TYPE of one family. OpenMetrics names a counter family without
// its _total suffix and an info family without _info; the samples keep them.
void append_family(std::string& out, MetricsFormat f, std::string_view sample_name, Kind kind,
                   std::string_view help) {
  std::string_view family = sample_name;
  std::string_view type = "gauge";
  if (f == MetricsFormat::OpenMetrics && kind == Kind::Counter) {
    // The suffix is cut by length, not compared, so a Counter's name must end in _total and an
    // Info's in _info. zilk_alerts_total is announced as zilk_alerts in OpenMetrics and under its
    // full name in Prometheus text.
    family.remove_suffix(std::string_view("_total").size());
    type = "counter";
  } else if (f == MetricsFormat::OpenMetrics && kind == Kind::Info) {
    family.remove_suffix(std::string_view("_info").size());
    type = "info";
  } else if (kind == Kind::Counter) {
    type = "counter";
  }
  out += "# HELP ";
  out += family;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += family;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

std::string_view status_label(const store::RunStatus& status) {
  static constexpr std::array<std::string_view, 3> kFinished = {"completed", "interrupted", "failed"};
  static_assert(kFinished.size() == core::kFinishReasonNames.size());
  switch (status.state) {
    case store::RunState::Running: return "running";
    case store::RunState::Lost: return "lost";
    case store::RunState::Suspended: return "suspended";
    case store::RunState::Finished: break;
  }
  const auto reason = static_cast<size_t>(status.reason);
  return reason < kFinished.size() ? kFinished[reason] : "failed";
}

std::string render_metrics(const std::vector<RunMetrics>& runs, MetricsFormat f) {
  std::string out;
  std::string num;
  auto number = [&](double v) -> std::string_view {
    num.clear();
    append_value(num, v);
    return num;
  };
  auto count = [&](uint64_t v) -> std::string_view {
    num = std::to_string(v);
    return num;
  };
  auto base = [](const RunMetrics& r) { return Labels{{{"project", r.project}, {"run", r.run}}}; };

  append_family(out, f, "zilk_run_info", Kind::Info, "A run being shown: where it runs.");
  for (const auto& r : runs) {
    Labels l = base(r);
    l.pairs.push_back({"host", r.host});
    l.pairs.push_back({"slurm_job_id", r.slurm_job_id});
    l.pairs.push_back({"slurm_array_task_id", r.slurm_array_task_id});
    append_sample(out, "zilk_run_info", l, "1");
  }
  append_family(out, f, "zilk_run_status", Kind::Gauge,
                "1 for the run's status: running, suspended, lost, completed, interrupted or failed.");
  for (const auto& r : runs) {
    Labels l = base(r);
    l.pairs.push_back({"status", status_label(r.status)});
    append_sample(out, "zilk_run_status", l, "1");
  }
  append_family(out, f, "zilk_metric", Kind::Gauge, "Last value of each metric the run logged.");
  for (const auto& r : runs) {
    for (const auto& [name, value] : r.metrics) {
      Labels l = base(r);
      l.pairs.push_back({"metric", name});
      append_sample(out, "zilk_metric", l, number(value));
    }
  }
  append_family(out, f, "zilk_run_duration_seconds", Kind::Gauge,
                "The time the run has recorded, summed over its attempts.");
  for (const auto& r : runs)
    if (r.duration_secs) append_sample(out, "zilk_run_duration_seconds", base(r), number(*r.duration_secs));
  append_family(out, f, "zilk_last_step", Kind::Gauge, "The highest step of the run's history.");
  for (const auto& r : runs)
    if (r.last_step) append_sample(out, "zilk_last_step", base(r), count(*r.last_step));
  append_family(out, f, "zilk_last_event_timestamp_seconds", Kind::Gauge,
                "When the run last recorded anything, in seconds since the Unix epoch.");
  for (const auto& r : runs)
    if (r.last_event_secs) append_sample(out, "zilk_last_event_timestamp_seconds", base(r), number(*r.last_event_secs));
  append_family(out, f, "zilk_alerts_total", Kind::Counter, "Alerts the run raised, by severity.");
  for (const auto& r : runs) {
    if (!r.alerts_known) continue;
    for (size_t s = 0; s < r.alerts.size(); ++s) {
      Labels l = base(r);
      l.pairs.push_back({"severity", core::kSeverityNames[s]});
      append_sample(out, "zilk_alerts_total", l, count(r.alerts[s]));
    }
  }
  append_family(out, f, "zilk_dropped_events_total", Kind::Counter,
                "Events the recorder dropped because its queue was full.");
  for (const auto& r : runs) append_sample(out, "zilk_dropped_events_total", base(r), count(r.dropped));
  if (f == MetricsFormat::OpenMetrics) out += "# EOF\n";
  return out;
}

// --- Runs --------------------------------------------------------------------

// Where a scraper stopped in one run, and what it gathered so far.
struct ProjectScraper::RunCache {
  explicit RunCache(const fs::path& dir) : metrics(dir / store::kMetricsFile), events(dir / store::kEventsFile) {
    metrics.start_near_end(kMetricsTailBytes);
    events.skip_metric_events();  // only alerts and the run's start matter here
  }
  store::RowFollower metrics;
  store::EventFollower events;
  std::string events_project;  // RUN_STARTED's, for runs without run.meta
  // The last value of each metric, with the step of its row.
  std::map<std::string, std::pair<double, uint64_t>, std::less<>> last_values;
  std::optional<uint64_t> top_step;  // the highest step of the rows read
  std::array<uint64_t, 3> alerts{};
  bool events_caught_up = false;  // has reached the end of the log once

  void read_metrics(const store::LogStat& st) {
    // More appended since the last look than a tail holds: only the tail.
    if (st.size > metrics.offset() + kMetricsTailBytes) {
      metrics = store::RowFollower(metrics.path());
      metrics.start_near_end(kMetricsTailBytes);
      last_values.clear();
      top_step.reset();
    }
    for (;;) {
      auto row = metrics.next();
      if (metrics.take_reset()) {
        last_values.clear();
        top_step.reset();
      }
      if (!row || *row == nullptr) break;  // a read error is met again next time
      if (const auto to = metrics.rewinds_to()) {  // what a later attempt superseded goes
        std::erase_if(last_values, [&](const auto& kv) { return kv.second.second >= *to; });
        if (top_step && *top_step >= *to) top_step.reset();
      }
      if (!top_step || (*row)->step > *top_step) top_step = (*row)->step;
      for (const auto& [name, v] : (*row)->values) {
        auto it = last_values.find(name);
        if (it == last_values.end()) it = last_values.emplace(std::string(name), std::pair<double, uint64_t>()).first;
        it->second = {v, (*row)->step};
      }
    }
  }

  void read_events() {
    // A bounded slice at a time: the counts appear once the log is caught up.
    events.limit_poll(kEventsSliceBytes);
    for (;;) {
      auto ev = events.next();
      if (events.take_reset()) {
        alerts = {};
        events_caught_up = false;
      }
      if (!ev) return;  // met again next time
      if (*ev == nullptr) {
        if (events.cut_short()) return;  // a slice, not the end yet
        break;
      }
      if (const auto* a = (*ev)->get_if<core::Alert>()) {
        const auto s = static_cast<size_t>(a->alert.severity);
        if (s < alerts.size()) ++alerts[s];
      } else if (const auto* started = (*ev)->get_if<core::RunStarted>()) {
        events_project = started->meta.project;
      }
    }
    // Read through to the end (a torn last line does not hold the count back).
    events_caught_up = true;
  }
};

ProjectScraper::ProjectScraper(fs::path log_dir) : log_dir_(std::move(log_dir)) {}
// Defined here because destroying the unique_ptr to RunCache needs the complete type, which exists
// only in this source.
ProjectScraper::~ProjectScraper() = default;

namespace {

// Where a run stands for /metrics: shown now, not now (a directory that
// holds no run yet), or no longer (finished or lost too long ago).
enum class Shown { Now, NotNow, NoLonger };

Shown shown_now(const store::RunDir& run, const store::RunStatus& status, double now) {
  std::optional<double> since;
  switch (status.state) {
    case store::RunState::Running:
    case store::RunState::Suspended: return run.holds_run() ? Shown::Now : Shown::NotNow;
    case store::RunState::Finished: since = run.summary_written(); break;
    case store::RunState::Lost: since = run.last_seen(); break;
  }
  return since && now - *since <= kEndedWindowSecs ? Shown::Now : Shown::NoLonger;
}

// The time a run has recorded: its summary's duration, or so far.
std::optional<double> recorded_duration(const store::RunDir& run) {
  if (run.summary()) {
    const double secs = run.summary()->duration_secs;
    return std::isfinite(secs) && secs >= 0 ? std::optional<double>(secs) : std::nullopt;
  }
  return run.recorded_so_far();
}

// The newest write of a run's two logs (0: neither is there).
double logs_written(const store::LogStat& metrics, const store::LogStat& events) {
  return std::max(metrics.exists ? metrics.mtime : 0, events.exists ? events.mtime : 0);
}

}  // namespace

std::vector<RunMetrics> ProjectScraper::scrape(double now) {
  std::lock_guard lock(mu_);
  ++generation_;
  struct Listed {
    std::string name;
    fs::path dir;
    store::DirStamp stamp;  // taken before anything of the run is read
  };
  std::vector<Listed> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(log_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::optional<store::DirStamp> stamp = store::dir_stamp(it->path());
    if (!stamp) continue;
    std::string name = it->path().filename().string();
    if (const auto old = forgotten_.find(name); old != forgotten_.end()) {
      old->second.generation = generation_;
      const Forgotten& f = old->second;
      if (f.stamp == *stamp &&
          (!f.logs_written || *f.logs_written == logs_written(store::stat_log(it->path() / store::kMetricsFile),
                                                              store::stat_log(it->path() / store::kEventsFile))))
        continue;
      forgotten_.erase(old);  // touched since: looked at again
    }
    dirs.push_back({std::move(name), it->path(), *stamp});
  }
  std::sort(dirs.begin(), dirs.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });

  const std::string host = store::host_name();
  // Runs are read concurrently, as a listing reads them; each touches only
  // its own slot. Past the budget, the logs of runs not yet followed wait
  // for the next scrapes (the run is shown without them meanwhile).
  struct Scraped {
    std::unique_ptr<RunCache> cache;  // the run's, from the last scrape
    std::optional<Forgotten> forget;
    std::optional<RunMetrics> shown;
  };
  std::vector<Scraped> scraped(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i)
    if (auto found = runs_.find(dirs[i].name); found != runs_.end()) scraped[i].cache = std::move(found->second);
  const auto deadline = std::chrono::steady_clock::now() + kScrapeReadBudget;
  core::for_each_index(dirs.size(), store::listing_threads(log_dir_), [&](size_t i) {
    const auto& [name, dir, stamp] = dirs[i];
    Scraped& slot = scraped[i];
    // A run that finished long ago costs one stat more, then one a scrape.
    if (const store::LogStat summary = store::stat_log(dir / store::kSummaryFile);
        summary.exists && now - summary.mtime > kEndedWindowSecs) {
      slot.forget = Forgotten{generation_, stamp, std::nullopt};
      return;
    }
    auto run = store::RunDir::open(dir);
    if (!run) return;
    const store::RunStatus status = run->status(now, host);
    const Shown shown = shown_now(*run, status, now);
    if (shown == Shown::NoLonger) {
      // A recorder renames every heartbeat into place, which the stamp
      // sees; the logs of a run without one are watched themselves.
      std::optional<double> logs;
      if (!run->heartbeat()) logs = logs_written(run->metrics_log(), run->events_log());
      slot.forget = Forgotten{generation_, stamp, logs};
      return;
    }
    if (shown != Shown::Now) return;

    const store::LogStat& metrics = run->metrics_log();
    const store::LogStat& events = run->events_log();
    const bool new_run = !slot.cache;
    const bool read_logs = !new_run || std::chrono::steady_clock::now() < deadline;
    if (read_logs) {
      if (new_run) slot.cache = std::make_unique<RunCache>(dir);
      if (metrics.exists) slot.cache->read_metrics(metrics);
      if (events.exists) slot.cache->read_events();
    }
    RunMetrics r;
    r.run = name;
    r.status = status;
    r.project = run->meta() ? run->meta()->project : slot.cache ? slot.cache->events_project : std::string();
    r.host = run->meta_host();
    r.slurm_job_id = run->slurm("job_id");
    r.slurm_array_task_id = run->slurm("array_task_id");
    if (slot.cache) {
      for (const auto& [metric, value] : slot.cache->last_values) r.metrics.emplace_back(metric, value.first);
      r.last_step = slot.cache->top_step;
      r.alerts = slot.cache->alerts;
    }
    if (metrics.exists || events.exists) r.last_event_secs = std::max(metrics.mtime, events.mtime);
    r.alerts_known = !events.exists || (slot.cache && slot.cache->events_caught_up);
    r.dropped = run->summary() ? run->summary()->dropped : 0;
    r.duration_secs = recorded_duration(*run);
    slot.shown = std::move(r);
  });
  std::vector<RunMetrics> out;
  std::map<std::string, std::unique_ptr<RunCache>> kept;
  for (size_t i = 0; i < dirs.size(); ++i) {
    Scraped& slot = scraped[i];
    if (slot.forget) forgotten_[dirs[i].name] = *slot.forget;
    if (!slot.shown) continue;
    out.push_back(std::move(*slot.shown));
    if (slot.cache) kept.emplace(dirs[i].name, std::move(slot.cache));
  }
  // What was read of runs no longer shown (or vanished) goes.
  runs_ = std::move(kept);
  // A forgotten run whose directory went away is dropped too.
  if (!ec) std::erase_if(forgotten_, [&](const auto& kv) { return kv.second.generation != generation_; });
  return out;
}

// --- Live run ----------------------------------------------------------------

RunMetrics live_run_metrics(LockedState& shared, const LiveRunInfo& info) {
  RunMetrics r;
  r.run = info.run;
  {
    std::lock_guard lock(shared.mu);
    const WebState& s = shared.state;
    r.project = s.project;
    r.metrics.reserve(s.metrics.size());
    for (const auto& m : s.metrics) r.metrics.emplace_back(m.label, m.latest);
    r.last_step = s.step;
    r.alerts = s.alert_counts;
    if (shared.last_event_secs > 0) r.last_event_secs = shared.last_event_secs;
    if (s.finished) {
      r.status.state = store::RunState::Finished;
      r.status.reason = s.finish_reason;
    } else if (shared.source_ended) {
      r.status.state = store::RunState::Lost;
    }
  }
  if (info.run_dir) {
    if (auto run = store::RunDir::open(*info.run_dir)) {
      if (r.project.empty() && run->meta()) r.project = run->meta()->project;
      r.host = run->meta_host();
      r.slurm_job_id = run->slurm("job_id");
      r.slurm_array_task_id = run->slurm("array_task_id");
      if (run->summary()) r.dropped = run->summary()->dropped;
      r.duration_secs = recorded_duration(*run);
      r.status = run->status(store::wall_clock_secs(), store::host_name());
      // The logs' own times: the fold's clock says when the tailer caught
      // up, which for a run replayed at start is not when the run last wrote.
      const store::LogStat& metrics = run->metrics_log();
      const store::LogStat& events = run->events_log();
      if (metrics.exists || events.exists) r.last_event_secs = std::max(metrics.mtime, events.mtime);
    }
  }
  return r;
}

// --- Routes ------------------------------------------------------------------

namespace {

Response metrics_response(const Request& req, const MetricsSource& source) {
  if (req.method != "GET" && req.method != "HEAD") return Response::method_not_allowed();
  const MetricsFormat f = negotiate_metrics_format(req.accept);
  auto body = std::make_shared<const std::string>(render_metrics(source(), f));
  return Response::owned(f == MetricsFormat::OpenMetrics ? kOpenMetricsText : kPrometheusText, std::move(body));
}

}  // namespace

// /metrics is answered here for every method, so `next` never sees that path.
Router with_metrics(Router next, MetricsSource source) {
  return [next = std::move(next), source = std::move(source)](const Request& req) {
    if (req.path() == "/metrics") return metrics_response(req, source);
    return next(req);
  };
}

Router metrics_only_router(MetricsSource source) {
  return with_metrics(
      [](const Request& req) {
        if (req.path() != "/healthz") return Response::status_only(404);
        if (req.method != "GET" && req.method != "HEAD") return Response::method_not_allowed();
        return Response::constant(kText, "ok");
      },
      std::move(source));
}

MetricsSource live_metrics_source(SharedState state, LiveRunInfo info) {
  return [state = std::move(state), info = std::move(info)] {
    return std::vector<RunMetrics>{live_run_metrics(*state, info)};
  };
}

MetricsSource project_metrics_source(const fs::path& log_dir) {
  // Copies of the returned source share one scraper, and with it the offsets, caches and lock that
  // make repeated scrapes cheap.
  auto scraper = std::make_shared<ProjectScraper>(log_dir);
  return [scraper] { return scraper->scrape(store::wall_clock_secs()); };
}

}  // namespace zilk::web
