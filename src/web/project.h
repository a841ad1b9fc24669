// The project dashboard's data: every run under one log directory, kept
// current while the server runs, in bounded memory.
//
// A series is held whole while it is short (kKeepPoints samples); past that
// it is held as buckets of consecutive samples, each keeping its first,
// lowest, highest and last value and its first non-finite one, which is what
// a chart of as many pixel columns would draw. Buckets merge in pairs when
// they grow too many, so a series of any length costs a few kilobytes; a
// zoom finer than its buckets reads the run's metrics file again.
//
// The log directory is read by the store's own thread, never by a request:
// a look at it (new runs, grown files) lists the directory without the
// lock, then reads the runs a few at a time, taking the lock for each few,
// so requests in between are answered from what is known. While the first
// look goes on, the runs appear as soon as they are listed (their table
// rows) and their series as they are read; progress() says how far it is.
//
// Thread safety: a ProjectStore may be used from any thread; one lock
// covers its data and its document cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/thin.h"
#include "store/run_dir.h"
#include "web/state.h"

namespace zilk::web {

// A series this short is held whole.
inline constexpr size_t kKeepPoints = 1024;
// Samples of the bare /project document per series (thinned past that).
inline constexpr size_t kProjectBuckets = 1024;
// The finest a range read from a metrics file is answered (columns).
inline constexpr size_t kMaxSeriesBuckets = 1 << 16;
// About how many samples a page's document carries in all.
inline constexpr size_t kDocumentPoints = 1 << 20;
// How often pages may make the store look at the log directory again.
inline constexpr auto kRefreshInterval = std::chrono::milliseconds(1500);

// One metric of one run, whole or in buckets (see above), with its name.
class SeriesData : public core::ThinSeries {
 public:
  // `keep`: samples held whole; `buckets`: the fewest buckets kept once it
  // is longer (0: chosen by length, more for very long series).
  explicit SeriesData(std::string label, size_t keep = kKeepPoints, size_t buckets = 0)
      : ThinSeries(keep, buckets), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

struct ProjectRunData {
  std::string name;    // the run directory's name
  std::optional<std::string> run_name;  // the name its client gave it (run.meta)
  std::vector<std::string> tags;        // its client's tags (run.meta)
  std::string status;  // lower case: "running", "completed", ...; "unreadable"
  // From its summary; for a run without one (live, or lost), how far it
  // got so far (store::RunInfo::steps_so_far, duration_so_far), and
  // `so_far` is set.
  std::optional<uint64_t> steps;
  std::optional<double> duration_secs;
  bool so_far = false;
  double start_time_secs = 0;
  std::string slurm_job_id, slurm_array_task_id;  // empty when none
  std::vector<std::pair<std::string, std::string>> config;  // flattened key, value as compact JSON
  bool config_read = false;
  std::string error;  // why (part of) the run could not be read; empty when fine
  size_t colour = 0;  // order of first sight: a run keeps its colour
  std::vector<SeriesData> series;
  std::map<std::string, size_t, std::less<>> series_index;
  // metrics.jsonl as followed so far (where reading goes on, the rewinds of
  // the rows read); made at the first read.
  std::unique_ptr<store::RowFollower> follower;
  // The file has a rewind: what is held is the history the rewinds leave
  // shown (see store/rewind.h), read again whole at each new rewind.
  bool rewound = false;
  uint64_t offset() const { return follower ? follower->offset() : 0; }
};

// What the store says about a run it cannot read, once per run.
using ProjectWarning = std::function<void(const std::string& run, const std::string& text)>;
// "zilk: warning: cannot read run <dir>: <text>" on standard error.
void warn_unreadable_run(const std::string& run, const std::string& text);

class ProjectStore {
 public:
  // Starts reading every run under `log_dir` on the store's thread and
  // returns at once; fails only when the directory cannot be listed.
  static core::Result<std::shared_ptr<ProjectStore>> start(const std::filesystem::path& log_dir,
                                                           ProjectWarning warn = warn_unreadable_run);
  // As start(), returning once every run was read.
  static core::Result<std::shared_ptr<ProjectStore>> open(const std::filesystem::path& log_dir,
                                                          ProjectWarning warn = warn_unreadable_run);
  // Stops the store's thread (a look going on ends between two runs).
  ~ProjectStore();
  ProjectStore(const ProjectStore&) = delete;
  ProjectStore& operator=(const ProjectStore&) = delete;

  // Asks the store's thread to look at the log directory again (new runs,
  // grown files, finished runs) when the last look ended more than
  // kRefreshInterval ago; returns at once.
  void refresh_if_stale();
  // Counts the changes seen; a page reloads its document when it moves.
  uint64_t generation();
  // How far the first look is: `read` of the `runs` listed so far have
  // their series read; `done` once every one has (and stays so).
  struct Progress {
    size_t read = 0;
    size_t runs = 0;
    bool done = false;
  };
  Progress progress();
  // Blocks until the first look at the log directory has ended.
  void wait_read();

  // {"runs":[{"name":..,"run_name":..,"tags":[..],"metrics":[{"label","steps","values"}..]}..]},
  // each series thinned to kProjectBuckets. Built once per generation;
  // waits for the first look to end (it is every run, whole).
  std::shared_ptr<const std::string> document();
  // The page's document for one metric (empty or unknown: the runs'
  // core::default_metric, a loss outside sys/), its labels in
  // core::display_order (the training's groups, then sys/): the run table
  // and the series, thinned to
  // at most `points` columns and fewer when the project is large:
  // {"generation":G,"complete":B,"total":T,"offset":O,
  //  "reading":{"read":R,"runs":N}|null,
  //  "metric":M,"labels":[..],"runs":[{"name",
  //  "status","steps","duration","so_far","start","job","task","error","colour",
  //  "config":{..},"run_name","tags":[..],
  //  "metrics":[{"label","n","last","min","max","whole","steps":[..],
  //  "values":[..]}..]}..]}
  // "name" is the run directory, "run_name" the name its client gave (null
  // without one); "so_far" says steps and duration are how far a run
  // without a summary got. "complete" says every metric is in it;
  // otherwise only the chosen one. "reading" is progress() while the first
  // look goes on: the runs not read yet are in the table without series.
  // Built once per generation and view, and shared by every page.
  // `offset` and `limit` choose a page of the runs (catalogue order): the
  // rest is asked for by later pages; the thinning, the labels and the
  // chosen metric are those of the whole project, so pages of one
  // generation put together are the whole document.
  std::shared_ptr<const std::string> metric_document(std::string_view metric, size_t points, size_t offset = 0,
                                                     size_t limit = SIZE_MAX);
  // {"run","metric","n","steps":[..],"values":[..]}: one series in
  // [from, to] as fine as `buckets` columns need (0: every sample, up to
  // kMaxSeriesBuckets columns for a series read from its file), from the
  // metrics file when the held buckets are coarser. Null for an unknown
  // run or metric.
  std::shared_ptr<const std::string> series_json(std::string_view run, std::string_view metric, uint64_t from,
                                                 uint64_t to, size_t buckets);

  explicit ProjectStore(std::filesystem::path log_dir, ProjectWarning warn);

 private:
  // One look at the log directory; on the store's thread only.
  core::Status rescan();
  void reader_loop();
  // Reads what is new in the run's metrics file; what to warn of, if any.
  // Touches nothing but `run`.
  std::optional<std::string> read_metrics(ProjectRunData& run);
  void warn_once(const std::string& run, const std::string& text);
  std::shared_ptr<const std::string> cached(const std::string& key, const std::function<std::string()>& build);

  std::filesystem::path log_dir_;
  ProjectWarning warn_;
  std::mutex mu_;
  std::condition_variable wake_;  // the store's thread: a look is wanted, or stop
  std::condition_variable read_;  // the first look ended
  bool wanted_ = true, stop_ = false, scanning_ = false, read_once_ = false;
  size_t read_runs_ = 0, listed_runs_ = 0;  // progress of the first look
  std::chrono::steady_clock::time_point bumped_{};  // the last generation change
  std::filesystem::path hold_;  // ZILK_PROJECT_READ_HOLD (see rescan)
  std::thread reader_;
  // Changed only by the store's thread, under the lock.
  std::vector<ProjectRunData> runs_;  // catalogue order
  size_t next_colour_ = 0;
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point refreshed_{};
  std::set<std::string> warned_;
  std::map<std::string, std::shared_ptr<const std::string>> cache_;  // of this generation
};

}  // namespace zilk::web
