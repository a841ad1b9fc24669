// /metrics: the runs a dashboard serves, in the Prometheus text exposition
// format (0.0.4) or OpenMetrics 1.0, for the monitoring stack a cluster
// already has.
//
// Families, one sample set per run (labels project, run = the run
// directory's name):
//   zilk_run_info{host,slurm_job_id,          1
//                 slurm_array_task_id}
//   zilk_run_status{status}                   1, one sample per run: status
//                                             is running, suspended, lost,
//                                             completed, interrupted or
//                                             failed
//   zilk_metric{metric}                       last value of each metric, the
//                                             name as logged ("train/loss")
//   zilk_run_duration_seconds                 the time the run recorded,
//                                             summed over its attempts
//                                             (summary.json's duration, or
//                                             store::RunDir::recorded_so_far)
//   zilk_last_step                            step of the last metric row
//   zilk_last_event_timestamp_seconds         when the run last wrote
//   zilk_alerts_total{severity}               counter
//   zilk_dropped_events_total                 counter (summary.json's dropped)
//
// The series stay bounded: a log directory contributes its running runs
// (store::RunDir::status; suspended ones too), the runs whose summary.json was written in the
// last ten minutes, and the lost runs whose last sign of life
// (store::RunDir::last_seen) is that recent. A run out of that window is
// forgotten with its directory's stamp (store::dir_stamp; for a run without
// a heartbeat, also its logs' times): each later scrape costs it one stat
// (three), and it is read again only once a recorder touched it (renamed a
// heartbeat or a summary into place, removed a summary to continue the run,
// or, without a heartbeat, appended to its logs). Its logs are never read.
#pragma once

#include <array>
#include <chrono>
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

#include "store/listing_cache.h"
#include "store/run_dir.h"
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
  std::string project, run, host, slurm_job_id, slurm_array_task_id;
  store::RunStatus status;
  std::vector<std::pair<std::string, double>> metrics;  // name, last value
  std::optional<uint64_t> last_step;
  std::optional<double> duration_secs;  // none when unknown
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

// The label value of zilk_run_status: "running", "suspended", "lost",
// "completed", "interrupted" or "failed".
std::string_view status_label(const store::RunStatus& status);

// The live run's metrics from the state the dashboard folds; with a run
// directory, its run.meta labels, summary.json's dropped, the time its logs
// were last written and its status as store::RunDir::status says it now.
// Without one (a socket), the run is finished once RUN_FINISHED arrived,
// lost once the stream ended without it, running before.
RunMetrics live_run_metrics(LockedState& state, const LiveRunInfo& info);

// The bounded set of runs under a log directory, read cheaply and
// incrementally: per run it remembers where it stopped in each log, so a
// scrape reads only what was appended since the previous one (at most the
// last MiB of metrics.jsonl; events.jsonl in bounded slices). The runs are
// read concurrently (store::listing_threads), and the runs first seen are
// read within kScrapeReadBudget. Safe to call from several threads
// (scrapes take turns).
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
  // Runs that finished or were lost long ago, as they were when forgotten:
  // skipped while that still holds. `generation` is the last scrape that
  // listed the directory, so vanished ones are dropped.
  struct Forgotten {
    uint64_t generation = 0;
    store::DirStamp stamp;
    std::optional<double> logs_written;  // runs without a heartbeat: their logs' newest mtime
  };
  std::map<std::string, Forgotten> forgotten_;
  uint64_t generation_ = 0;
};

inline constexpr double kLiveWindowSecs = 60;
// How long a run stays shown after it ended: a finished one after its
// summary was written, a lost one after its last sign of life.
inline constexpr double kEndedWindowSecs = 600;
inline constexpr uint64_t kMetricsTailBytes = 1 << 20;
// How long a scrape reads the logs of runs it has not followed before: the
// ones left are shown without their metrics, last step and alerts, and
// read at the next scrapes (the runs already followed are read every time).
inline constexpr auto kScrapeReadBudget = std::chrono::milliseconds(500);
inline constexpr uint64_t kEventsSliceBytes = 16 << 20;

// Answers GET /metrics with `source`'s runs; every other path goes to `next`.
using MetricsSource = std::function<std::vector<RunMetrics>()>;
Router with_metrics(Router next, MetricsSource source);
// Only /metrics and /healthz; everything else is 404.
Router metrics_only_router(MetricsSource source);
MetricsSource live_metrics_source(SharedState state, LiveRunInfo info);
MetricsSource project_metrics_source(const std::filesystem::path& log_dir);

}  // namespace zilk::web
