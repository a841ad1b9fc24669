/*
 * Serves the state of runs as Prometheus or OpenMetrics text at /metrics. A router wrapper catches
 * the path, picks the format from the Accept header, asks its source for a list of RunMetrics and
 * renders them family by family. One source reads a live run's shared state; the other scrapes a
 * log directory, and keeps a cache per run between scrapes so that logs are read on from where it
 * stopped. Those offsets normally rest just after a line feed, so a line still being written is
 * read again once whole. Scrapes of one directory run one at a time under a mutex.
 */
#include "web/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/decode.h"
#include "core/utf8.h"
#include "store/meta.h"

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

// Both formats want a family's samples together under its header, so there is one pass over the
// runs per family rather than one per run. A family's header is written even when no run has a
// sample for it.
std::string render_metrics(const std::vector<RunMetrics>& runs, MetricsFormat f) {
  std::string out;
  std::string num;
  // number and count share one buffer, and the view they return lasts only until either is called
  // again; each result is used up within the statement that asks for it.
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
    append_sample(out, "zilk_run_info", l, "1");
  }
  append_family(out, f, "zilk_metric", Kind::Gauge, "Last value of each metric the run logged.");
  for (const auto& r : runs) {
    for (const auto& [name, value] : r.metrics) {
      Labels l = base(r);
      l.pairs.push_back({"metric", name});
      append_sample(out, "zilk_metric", l, number(value));
    }
  }
  append_family(out, f, "zilk_last_step", Kind::Gauge, "Step of the run's last metric row.");
  for (const auto& r : runs)
    if (r.last_step) append_sample(out, "zilk_last_step", base(r), count(*r.last_step));
  append_family(out, f, "zilk_last_event_timestamp_seconds", Kind::Gauge,
                "When the run last recorded anything, in seconds since the Unix epoch.");
  for (const auto& r : runs)
    if (r.last_event_secs) append_sample(out, "zilk_last_event_timestamp_seconds", base(r), number(*r.last_event_secs));
  append_family(out, f, "zilk_alerts_total", Kind::Counter, "Alerts the run raised, by severity.");
  for (const auto& r : runs) {
    // While the log is still being worked through, the count is partial. Showing it would make old
    // alerts look like new ones as the counter climbs, so the sample is left out.
    if (!r.alerts_known) continue;
    for (size_t s = 0; s < r.alerts.size(); ++s) {
      Labels l = base(r);
      // The index is the severity's numeric value, as read_events counts it, so kSeverityNames
      // must keep that order.
      l.pairs.push_back({"severity", core::kSeverityNames[s]});
      append_sample(out, "zilk_alerts_total", l, count(r.alerts[s]));
    }
  }
  append_family(out, f, "zilk_dropped_events_total", Kind::Counter,
                "Events the recorder dropped because its queue was full.");
  for (const auto& r : runs) append_sample(out, "zilk_dropped_events_total", base(r), count(r.dropped));
  // OpenMetrics requires this end marker, by which a reader can tell a complete answer from a cut
  // one.
  if (f == MetricsFormat::OpenMetrics) out += "# EOF\n";
  return out;
}

// --- Files -------------------------------------------------------------------

namespace {

// A missing file keeps all zeros, which scrape() relies on when it compares or takes the larger of
// two times.
struct FileStat {
  bool exists = false;
  double mtime = 0;
  uint64_t size = 0;
  uint64_t inode = 0;
};

FileStat stat_file(const fs::path& p) {
  struct stat st;
  FileStat s;
  // Symbolic links are followed, and anything but a regular file counts as missing.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
  s.exists = true;
  s.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  s.size = static_cast<uint64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  return s;
}

// Bytes [offset, offset + max) of a file (fewer at its end); empty on error.
std::string read_range(const fs::path& p, uint64_t offset, uint64_t max) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  // The whole of `max` is allocated before reading, so callers must bound it.
  out.resize(max);
  size_t got = 0;
  while (got < max) {
    // pread may return less than asked, so the loop goes on from `got`. End of file and an error
    // both stop it, and what was read until then is kept.
    const ssize_t n = ::pread(fd, out.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// Reads at most 64 KiB. A longer JSON document is cut there, fails to parse and counts as having
// no members.
std::string read_small(const fs::path& p) { return read_range(p, 0, 1 << 16); }

// Text of a JSON string or integer member; empty otherwise.
std::string member_text(const core::JsonValue* v) {
  if (!v) return {};
  if (v->is_string()) return v->as_string();
  if (v->is_uint()) return std::to_string(v->as_uint());
  if (v->is_int()) return std::to_string(v->as_int());
  return {};
}

struct MetaLabels {
  std::string project, host, slurm_job_id;
};

// run.meta's project and its optional host and slurm.job_id.
MetaLabels read_meta_labels(const fs::path& run_dir) {
  MetaLabels m;
  auto doc = core::json_value_from_text(read_small(run_dir / "run.meta"));
  if (!doc || !doc->is_object()) return m;
  m.project = member_text(doc->find("project"));
  m.host = member_text(doc->find("host"));
  if (const auto* slurm = doc->find("slurm")) m.slurm_job_id = member_text(slurm->find("job_id"));
  return m;
}

// A missing or malformed summary, or a count that is not an unsigned integer, gives 0.
uint64_t read_dropped(const fs::path& summary) {
  auto doc = core::json_value_from_text(read_small(summary));
  if (!doc || !doc->is_object()) return 0;
  const auto* d = doc->find("dropped");
  return d && d->is_uint() ? d->as_uint() : 0;
}

// Complete lines of `chunk` (which starts at a line boundary), each to `fn`;
// returns the bytes consumed (through the last line feed).
template <class Fn>
size_t each_line(std::string_view chunk, Fn&& fn) {
  // For "ab\n\ncd" this calls fn("ab"), passes over the empty line and returns 4, leaving "cd" for
  // a later read.
  size_t pos = 0;
  while (pos < chunk.size()) {
    const size_t nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) break;
    if (nl > pos) fn(chunk.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return pos;
}

}  // namespace

// Where a scraper stopped in one run, and what it gathered so far.
struct ProjectScraper::RunCache {
  core::JsonReader reader;
  // -1 stands for not read yet: it differs from an ordinary file time, so the first look reads the
  // file. summary_mtime works the same way.
  double meta_mtime = -1;
  MetaLabels meta;
  std::string events_project;  // RUN_STARTED's, for runs without run.meta
  // metrics.jsonl
  uint64_t metrics_offset = 0, metrics_inode = 0;
  bool metrics_started = false;
  std::map<std::string, double> last_values;
  std::optional<uint64_t> last_step;
  // events.jsonl
  uint64_t events_offset = 0, events_inode = 0;
  std::array<uint64_t, 3> alerts{};
  bool events_caught_up = false;  // has reached the end of the log once
  // summary.json
  double summary_mtime = -1;
  uint64_t dropped = 0;

  // Only the latest values matter here, so a large backlog is skipped, not worked through. `st`
  // was taken before the read; bytes appended since then wait for the next scrape.
  void read_metrics(const fs::path& file, const FileStat& st) {
    if (st.size < metrics_offset || st.inode != metrics_inode) {  // replaced or truncated
      metrics_started = false;
      metrics_offset = 0;
      metrics_inode = st.inode;
    }
    // A first look, or more appended than a tail: read only the last MiB.
    uint64_t start = metrics_offset;
    // With a 1 MiB tail, an offset of 1 MiB and a file grown to 5 MiB, 4 MiB are new, so reading
    // starts at 4 MiB and the rows between are passed over. This also bounds what read_range
    // allocates.
    if (!metrics_started || st.size - metrics_offset > kMetricsTailBytes)
      start = st.size > kMetricsTailBytes ? st.size - kMetricsTailBytes : 0;
    metrics_started = true;
    if (start >= st.size) return;
    const std::string chunk = read_range(file, start, st.size - start);
    std::string_view view(chunk);
    size_t skipped = 0;
    if (start != metrics_offset && start > 0) {  // mid-file: begin after the next line feed
      const size_t nl = view.find('\n');
      // The tail lies inside a single line; the offset stays put and the next scrape tries again.
      if (nl == std::string_view::npos) return;
      skipped = nl + 1;
      view.remove_prefix(skipped);
    }
    core::MetricRowOptions opts;
    opts.null_as_nan = true;
    opts.lenient = true;
    const size_t used = each_line(view, [&](std::string_view line) {
      auto row = reader.read_metric_row(line, opts);
      if (!row) return;  // a torn or foreign line: skip it
      last_step = (*row)->step;
      // Later rows overwrite earlier ones, and a metric missing from newer rows keeps its last
      // known value.
      for (const auto& [name, v] : (*row)->values) last_values[std::string(name)] = v;
    });
    // A start of 1000 with 10 bytes skipped and 500 used gives 1510, the beginning of the first
    // line not yet complete.
    metrics_offset = start + skipped + used;
  }

  // Counting alerts needs the log from its beginning, so unlike read_metrics this leaves no gap
  // for a backlog. Each scrape takes one slice at most to bound its work: a log of two and a half
  // slices is caught up on the third scrape.
  void read_events(const fs::path& file, const FileStat& st) {
    if (st.size < events_offset || st.inode != events_inode) {
      events_offset = 0;
      events_inode = st.inode;
      alerts = {};
      events_caught_up = false;
    }
    if (events_offset >= st.size) {
      events_caught_up = true;
      return;
    }
    const uint64_t from = events_offset;
    const uint64_t want = std::min<uint64_t>(st.size - from, kEventsSliceBytes);
    const std::string chunk = read_range(file, events_offset, want);
    core::EventReadOptions opts;
    opts.null_as_nan = true;
    size_t used = each_line(chunk, [&](std::string_view line) {
      // Only alerts and the run's start matter; most lines are metrics.
      if (line.find("ALERT") == std::string_view::npos && line.find("RUN_STARTED") == std::string_view::npos)
        return;
      auto ev = reader.read_event(line, opts);
      if (!ev) return;
      if (const auto* a = ev->get_if<core::Alert>()) {
        const auto s = static_cast<size_t>(a->alert.severity);
        // A severity beyond the array is not counted rather than written out of bounds.
        if (s < alerts.size()) ++alerts[s];
      } else if (const auto* started = ev->get_if<core::RunStarted>()) {
        events_project = started->meta.project;
      }
    });
    // One line longer than a whole slice: give up on it rather than stall.
    if (used == 0 && chunk.size() == kEventsSliceBytes) used = chunk.size();
    // A torn last line is not counted in `used`, so it is read again from its start next time.
    events_offset += used;
    // Read through to the end (a torn last line does not hold the count back).
    if (from + chunk.size() == st.size) events_caught_up = true;
  }
};

ProjectScraper::ProjectScraper(fs::path log_dir) : log_dir_(std::move(log_dir)) {}
// Defined here because destroying the unique_ptr to RunCache needs the complete type, which exists
// only in this source.
ProjectScraper::~ProjectScraper() = default;

// Lists the run directories, keeps those live or recently finished, brings their caches up to date
// and copies the results out. The lock covers the file reads too, since the caches and offsets
// change throughout. `now` must be wall-clock seconds, as it is compared with file times.
std::vector<RunMetrics> ProjectScraper::scrape(double now) {
  std::lock_guard lock(mu_);
  // Names seen in this listing are stamped with the new number; after a complete listing,
  // finished_long_ago_ entries with an older one belong to directories that are gone. A listing
  // cut short by an error proves nothing, so none are dropped then.
  ++generation_;
  std::vector<std::pair<std::string, fs::path>> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(log_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // An error code of its own, so that one unreadable entry is skipped without ending the whole
    // listing.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    // Finished runs pile up, so a name found here costs no stat call. It is not looked at again
    // while its directory stays listed.
    if (const auto old = finished_long_ago_.find(name); old != finished_long_ago_.end()) {
      old->second = generation_;
      continue;
    }
    dirs.emplace_back(std::move(name), it->path());
  }
  // Directory order is unspecified; sorting keeps the output in the same order from scrape to
  // scrape.
  std::sort(dirs.begin(), dirs.end());

  std::vector<RunMetrics> out;
  std::map<std::string, std::unique_ptr<RunCache>> kept;
  for (const auto& [name, dir] : dirs) {
    const FileStat summary = stat_file(dir / "summary.json");
    if (summary.exists) {
      if (now - summary.mtime > kFinishedWindowSecs) {
        finished_long_ago_[name] = generation_;
        continue;
      }
    } else {
      const FileStat heartbeat = stat_file(dir / "heartbeat.json");
      // A run without a heartbeat is judged by its metrics log. With neither file the time is 0,
      // and the directory is not taken for a run.
      const double beat = heartbeat.exists ? heartbeat.mtime : stat_file(dir / "metrics.jsonl").mtime;
      if (!heartbeat.exists && beat == 0) continue;
      if (now - beat > kLiveWindowSecs) continue;
    }

    auto found = runs_.find(name);
    // The cache moves to `kept`, which replaces runs_ at the end. A run that left the window and
    // comes back starts with an empty cache.
    std::unique_ptr<RunCache> cache = found != runs_.end() ? std::move(found->second) : std::make_unique<RunCache>();
    const fs::path meta_path = dir / "run.meta", metrics_path = dir / "metrics.jsonl",
                   events_path = dir / "events.jsonl";
    // Compared for difference, not for being newer, so a file replaced by one with an older time
    // is read as well.
    if (const FileStat meta = stat_file(meta_path); meta.exists && meta.mtime != cache->meta_mtime) {
      cache->meta = read_meta_labels(dir);
      cache->meta_mtime = meta.mtime;
    }
    RunMetrics r;
    r.run = name;
    const FileStat metrics = stat_file(metrics_path), events = stat_file(events_path);
    if (metrics.exists) cache->read_metrics(metrics_path, metrics);
    if (events.exists) cache->read_events(events_path, events);
    if (summary.exists && summary.mtime != cache->summary_mtime) {
      cache->dropped = read_dropped(dir / "summary.json");
      cache->summary_mtime = summary.mtime;
    }
    // run.meta wins; the project from the event log serves runs that have no such file or name
    // none in it.
    r.project = !cache->meta.project.empty() ? cache->meta.project : cache->events_project;
    r.host = cache->meta.host;
    r.slurm_job_id = cache->meta.slurm_job_id;
    r.metrics.assign(cache->last_values.begin(), cache->last_values.end());
    r.last_step = cache->last_step;
    if (metrics.exists || events.exists) r.last_event_secs = std::max(metrics.mtime, events.mtime);
    r.alerts = cache->alerts;
    // Without an event log there is nothing to catch up on, so the zero counts are taken as known.
    r.alerts_known = !events.exists || cache->events_caught_up;
    r.dropped = cache->dropped;
    out.push_back(std::move(r));
    kept.emplace(name, std::move(cache));
  }
  // Runs that dropped out of the window (or vanished) are forgotten.
  runs_ = std::move(kept);
  // A finished run whose directory went away is forgotten too.
  if (!ec) std::erase_if(finished_long_ago_, [&](const auto& kv) { return kv.second != generation_; });
  return out;
}

// --- Live run ----------------------------------------------------------------

RunMetrics live_run_metrics(LockedState& shared, const LiveRunInfo& info) {
  RunMetrics r;
  r.run = info.run;
  {
    // The lock covers only copying from the shared state. The file reads below come after it is
    // released, so a slow disk does not hold up whoever updates that state.
    std::lock_guard lock(shared.mu);
    const WebState& s = shared.state;
    r.project = s.project;
    r.metrics.reserve(s.metrics.size());
    for (const auto& m : s.metrics) r.metrics.emplace_back(m.label, m.latest);
    r.last_step = s.step;
    r.alerts = s.alert_counts;
    // Zero means no event has been seen, and is left unset so that it is not shown as a time in
    // 1970.
    if (shared.last_event_secs > 0) r.last_event_secs = shared.last_event_secs;
  }
  if (info.run_dir) {
    const MetaLabels meta = read_meta_labels(*info.run_dir);
    if (r.project.empty()) r.project = meta.project;
    r.host = meta.host;
    r.slurm_job_id = meta.slurm_job_id;
    if (stat_file(*info.run_dir / "summary.json").exists) r.dropped = read_dropped(*info.run_dir / "summary.json");
    // The logs' own times: the fold's clock says when the tailer caught up,
    // which for a run replayed at start is not when the run last wrote.
    const FileStat metrics = stat_file(*info.run_dir / "metrics.jsonl"),
                   events = stat_file(*info.run_dir / "events.jsonl");
    if (metrics.exists || events.exists) r.last_event_secs = std::max(metrics.mtime, events.mtime);
  }
  return r;
}

// --- Routes ------------------------------------------------------------------

namespace {

Response metrics_response(const Request& req, const MetricsSource& source) {
  // Checked before source() is called, so a wrong method costs no scrape. HEAD is rendered in
  // full, and the HTTP sessions withhold the body.
  if (req.method != "GET" && req.method != "HEAD") return Response::status_only(405);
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
        // The path is judged before the method: a POST to /healthz gets 405, to an unknown path
        // 404.
        if (req.path() != "/healthz") return Response::status_only(404);
        if (req.method != "GET" && req.method != "HEAD") return Response::status_only(405);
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
