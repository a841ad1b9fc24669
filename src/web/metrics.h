// /metrics: the runs a dashboard serves, in the Prometheus text exposition
// format (0.0.4) or OpenMetrics 1.0, for the monitoring stack a cluster
// already has.
//
// Families, one sample set per run (labels project, run = the run
// directory's name):
//   zilk_run_info{host,slurm_job_id}          1
//   zilk_metric{metric}                       last value of each metric, the
//                                             name as logged ("train/loss")
//   zilk_last_step                            step of the last metric row
//   zilk_last_event_timestamp_seconds         when the run last wrote
//   zilk_alerts_total{severity}               counter
//   zilk_dropped_events_total                 counter (summary.json's dropped)
//
// The series stay bounded: a log directory contributes only its live runs
// (no summary.json, heartbeat.json written in the last minute; for runs of
// recorders that write no heartbeat, metrics.jsonl written in the last
// minute) and the runs whose summary.json was written in the last ten
// minutes. Old runs cost one directory entry and a stat or two per scrape,
// and their logs are never read.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/router.h"
#include "web/state.h"

namespace zilk::web {

enum class MetricsFormat { Prometheus, OpenMetrics };

inline constexpr std::string_view kPrometheusText = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsText = "application/openmetrics-text; version=1.0.0; charset=utf-8";

// OpenMetrics when the Accept header names application/openmetrics-text,
// else the Prometheus text format.
MetricsFormat negotiate_metrics_format(std::optional<std::string_view> accept);

// What /metrics shows of one run.
struct RunMetrics {
  std::string project, run, host, slurm_job_id;
  std::vector<std::pair<std::string, double>> metrics;  // name, last value
  std::optional<uint64_t> last_step;
  std::optional<double> last_event_secs;
  std::array<uint64_t, 3> alerts{};  // by Severity: INFO, WARNING, CRITICAL
  // False while the alerts of a long log are still being counted: the
  // counter appears whole, never climbing through a run's history.
  bool alerts_known = true;
  uint64_t dropped = 0;
};

// The exposition document of `runs`, in that order. Label values are made
// valid UTF-8 and escaped (backslash, double quote, line feed); non-finite
// values are written NaN, +Inf, -Inf. OpenMetrics ends with "# EOF".
std::string render_metrics(const std::vector<RunMetrics>& runs, MetricsFormat format);

// The run a live dashboard shows: its name, and its directory when it is
// tailed (for run.meta's host and SLURM job and summary.json's dropped).
struct LiveRunInfo {
  std::string run;
  std::optional<std::filesystem::path> run_dir;
};

// The live run's metrics from the state the dashboard folds; with a run
// directory, its run.meta labels, summary.json's dropped, and the time its
// logs were last written.
RunMetrics live_run_metrics(LockedState& state, const LiveRunInfo& info);

// The bounded set of runs under a log directory, read cheaply and
// incrementally: per run it remembers where it stopped in each log, so a
// scrape reads only what was appended since the previous one (at most the
// last MiB of metrics.jsonl; events.jsonl in bounded slices). Safe to call
// from several threads (scrapes take turns).
class ProjectScraper {
 public:
  explicit ProjectScraper(std::filesystem::path log_dir);
  ~ProjectScraper();
  ProjectScraper(const ProjectScraper&) = delete;
  ProjectScraper& operator=(const ProjectScraper&) = delete;

  // The runs to show at wall-clock time `now`, by run name.
  std::vector<RunMetrics> scrape(double now);

  struct RunCache;

 private:
  std::filesystem::path log_dir_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<RunCache>> runs_;
  // Runs finished long ago: never looked at again. The value is the last
  // scrape that listed the directory, so vanished ones are forgotten.
  std::map<std::string, uint64_t> finished_long_ago_;
  uint64_t generation_ = 0;
};

inline constexpr double kLiveWindowSecs = 60;
inline constexpr double kFinishedWindowSecs = 600;
inline constexpr uint64_t kMetricsTailBytes = 1 << 20;
inline constexpr uint64_t kEventsSliceBytes = 16 << 20;

// Answers GET /metrics with `source`'s runs; every other path goes to `next`.
using MetricsSource = std::function<std::vector<RunMetrics>()>;
Router with_metrics(Router next, MetricsSource source);
// Only /metrics and /healthz; everything else is 404.
Router metrics_only_router(MetricsSource source);
MetricsSource live_metrics_source(SharedState state, LiveRunInfo info);
MetricsSource project_metrics_source(const std::filesystem::path& log_dir);

}  // namespace zilk::web
