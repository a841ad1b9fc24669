// The one reader of run directories: a run's files as one value, the one
// rule for a run's status, and its logs followed as they grow.
//
// Every command and server reads runs through this module and the row
// readers it is built on (lines.h for the line policy, rewind.h for the one
// history a run shows): `runs`, `compare`, `export`, resume, the dashboards'
// tailer, the project dashboard and `/metrics`. None of them parses a run's
// files itself; what a consumer keeps (a final value, a thinned series, a
// CSV record) is its own business, what a line means is this module's.
//
// Files found inside a run directory are opened without following a
// symbolic link at their own name, and only when they are regular files
// (see open_run_file): a run directory in a shared log directory may have
// been written by anybody. A file that is absent is simply absent; one that
// is there and cannot be read or parsed becomes a RunWarning naming it
// (never a silent "running", never a run that silently disappears). The
// store never prints: callers print warnings through core::warn.
//
// Values of this module are not thread-safe; use one per thread. Reading is
// safe while a recorder is still writing the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.h"
#include "core/error.h"
#include "core/json.h"
#include "core/types.h"
#include "store/lines.h"
#include "store/meta.h"
#include "store/rewind.h"

namespace zilk::store {

inline constexpr std::string_view kRunMetaFile = "run.meta";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kSummaryFile = "summary.json";
inline constexpr std::string_view kHeartbeatFile = "heartbeat.json";
inline constexpr std::string_view kMetricsFile = "metrics.jsonl";
inline constexpr std::string_view kEventsFile = "events.jsonl";

// Something of a run that could not be read: the file, and the error, whose
// text names the file (and the line, for a line of a log).
struct RunWarning {
  std::filesystem::path file;
  std::string text;
};

// heartbeat.json, rewritten by a run's recorder every few seconds:
// {"time_secs": wall clock, "host": hostname, "pid": recorder's pid,
//  "step": the last step logged, "steps": the distinct steps of the run's
//  history so far, "recorded_secs": the time the run has recorded so far,
//  its earlier attempts' included (both absent in heartbeats of older
//  recorders)}.
struct Heartbeat {
  double time_secs = 0;
  std::string host;
  uint64_t pid = 0;
  uint64_t step = 0;
  std::optional<uint64_t> steps;
  std::optional<double> recorded_secs;
  // What the run recorded besides metric values so far (MediaCounts), when
  // any came; null otherwise.
  core::JsonValue media{};
};
// A recorder that has given no sign of life for this long is gone.
inline constexpr double kLostAfterSecs = 60;
// How often a recorder rewrites its heartbeat.
inline constexpr double kHeartbeatEverySecs = 10;
core::Result<Heartbeat> parse_heartbeat(std::string_view text);
// Whether a run with this heartbeat has stopped, at wall-clock time `now`
// on the host named `this_host`: the heartbeat is older than
// kLostAfterSecs, or names a process of this host that is gone; never while
// heartbeat_suspended.
bool heartbeat_lost(const Heartbeat& beat, double now, std::string_view this_host);
// Whether the heartbeat's recorder is a process of this host that is
// stopped (SIGSTOP, as a scheduler's suspend sends it, or SIGTSTP): state
// T in /proc/<pid>/stat, and started before the heartbeat was written (a
// process that took its pid since is not it).
bool heartbeat_suspended(const Heartbeat& beat, std::string_view this_host);
// This machine's host name (empty when unknown).
std::string host_name();

// Where a run stands. Finished: it has a summary (and `reason` says how it
// ended). Otherwise its recorder's signs of life decide: a heartbeat that
// reads says whether the recorder is suspended (heartbeat_suspended: it is
// stopped, not dead, however old its heartbeat) or lives
// (heartbeat_lost); without one that reads (older recorders wrote none; a
// broken one is warned about), the run is lost once nothing in it has been
// written for kLostAfterSecs.
enum class RunState { Running, Lost, Finished, Suspended };
struct RunStatus {
  RunState state = RunState::Running;
  core::FinishReason reason = core::FinishReason::Completed;  // when Finished
  // "COMPLETED", "INTERRUPTED", "FAILED" (the reason), "running",
  // "suspended" or "lost".
  std::string text() const;
};

// A log's size and times as a stat saw them.
struct LogStat {
  bool exists = false;  // a regular file
  uint64_t size = 0;
  double mtime = 0;  // seconds since the Unix epoch
  uint64_t inode = 0;
  uint64_t device = 0;
};

// A file's size and times (a regular file not reached through a link at its
// own name; anything else does not exist).
LogStat stat_log(const std::filesystem::path& file);

// One run directory, read once: its small files and its logs' sizes. What
// it says is what the files said when it was opened; open it again to look
// again.
class RunDir {
 public:
  // Reads `dir`'s run.meta, summary.json and heartbeat.json and stats its
  // logs. Fails only when `dir` is not a directory that can be listed;
  // anything inside that does not read is a warning (see above).
  static core::Result<RunDir> open(const std::filesystem::path& dir);
  // The same for a directory a listing of its parent just met as one: it is
  // not looked at again first (a stat each counts in a listing of
  // thousands).
  static RunDir open_listed(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return path_; }
  // The run directory's own name, made valid UTF-8 (how runs are shown).
  std::string name() const;
  std::filesystem::path file(std::string_view name) const { return path_ / std::string(name); }
  std::filesystem::path metrics_path() const { return file(kMetricsFile); }
  std::filesystem::path events_path() const { return file(kEventsFile); }

  // A run.meta is there, read or not: what makes a directory a run for
  // listings. A directory holding only logs (older sidecars) is a run for
  // the commands that are pointed at it (holds_run).
  bool has_meta() const { return meta_present_; }
  bool holds_run() const { return meta_present_ || metrics_log().exists || events_log().exists; }
  // run.meta as read; nothing when absent or when it did not read
  // (meta_error() then says why).
  const std::optional<RunMetaFile>& meta() const { return meta_; }
  const std::optional<core::ZilkError>& meta_error() const { return meta_error_; }
  // run.meta's "host", "slurm"."job_id" (and any other slurm key), and
  // "restarts", where it has them: empty strings and 0 otherwise.
  std::string meta_host() const;
  std::string slurm(std::string_view key) const;
  uint64_t restarts() const;

  const std::optional<Summary>& summary() const { return summary_; }
  // When summary.json was written (a summary that does not read counts: it
  // was written), nothing without one.
  std::optional<double> summary_written() const { return summary_written_; }
  const std::optional<Heartbeat>& heartbeat() const { return heartbeat_; }
  // The logs' sizes and times, as a stat saw them when first asked (a
  // listing of finished runs never asks: on a network file system every
  // stat is a round trip).
  const LogStat& metrics_log() const {
    if (!metrics_) metrics_ = stat_log(metrics_path());
    return *metrics_;
  }
  const LogStat& events_log() const {
    if (!events_) events_ = stat_log(events_path());
    return *events_;
  }
  // Every file that did not read, in the order met.
  const std::vector<RunWarning>& warnings() const { return warnings_; }

  RunStatus status(double now, std::string_view this_host) const;
  // The time a run without a summary has recorded so far, summed over its
  // attempts (time spent in a queue or between attempts is no part of it):
  // its heartbeat's recorded_secs, and the time after that heartbeat its
  // logs were last written (at most kHeartbeatEverySecs: a killed or
  // stopped recorder's last seconds), or, when more, what run.meta's last
  // attempt says the run had recorded when it began. Nothing for a run
  // whose recorder kept no such count (older recorders) or that finished.
  std::optional<double> recorded_so_far() const;
  // The run's last sign of life: the newest of its heartbeat's time and
  // the times its heartbeat and logs were last written; nothing when it has
  // none of them.
  std::optional<double> last_seen() const;

  // config.json as a JSON document; nothing when the run has none. An
  // error (naming the file) when it is there and does not read.
  core::Result<std::optional<core::JsonValue>> read_config() const;
  // The step of the last complete row of metrics.jsonl, read from its end
  // under the line policy; nothing when it has none, or when the last row
  // does not read or is longer than the part of the end looked at.
  std::optional<uint64_t> last_row_step() const;

 private:
  explicit RunDir(std::filesystem::path path) : path_(std::move(path)) {}
  void warn(const core::ZilkError& error, std::string_view file);

  std::filesystem::path path_;
  bool meta_present_ = false;
  std::optional<RunMetaFile> meta_;
  std::optional<core::ZilkError> meta_error_;
  std::optional<Summary> summary_;
  std::optional<double> summary_written_;
  std::optional<Heartbeat> heartbeat_;
  double heartbeat_written_ = 0;
  double meta_written_ = 0;
  // run.meta's text, and as a document (for its other keys) once asked.
  std::string meta_text_;
  mutable std::optional<core::JsonValue::Object> meta_doc_;
  const core::JsonValue::Object& meta_doc() const;
  mutable std::optional<LogStat> metrics_, events_;
  std::vector<RunWarning> warnings_;
};

// config.json of the run directory `dir`, as RunDir::read_config reads it.
core::Result<std::optional<core::JsonValue>> read_run_config(const std::filesystem::path& dir);
// A configuration document flattened to one value per leaf, nested keys
// joined with "." ("optim.lr"), as every view of runs names them; an empty
// object is a leaf. A document that is not an object is the one key
// "config".
std::map<std::string, core::JsonValue> flatten_config(const core::JsonValue& doc);


// The step of the last complete row of a metrics file read from its end, as
// RunDir::last_row_step does.
std::optional<uint64_t> last_row_step(const std::filesystem::path& metrics_file, Links links = Links::Follow);

// A log followed as it grows: each poll reads what was appended since the
// last complete line it handed out. A line without its line feed yet is
// left for a later poll. A missing file reads as empty; a file that shrank
// or was replaced since (another inode) is read again from its start, and
// take_reset() says so once.
class LineFollower {
 public:
  LineFollower(std::filesystem::path file, Links links);

  // The first poll starts at the first line that begins in the file's last
  // `bytes` (line numbers are then unknown: lines_known() is false).
  void start_near_end(uint64_t bytes);
  // The next complete line, or nothing when none is left for now: the poll
  // is over, and the next call looks at the file again. Errors: the file is
  // there and cannot be opened or read.
  core::Result<std::optional<LineReader::Line>> next();
  // True once after a poll found the file shrunk or replaced: what was read
  // before belongs to another file.
  bool take_reset();
  // Ends a poll before its end (closing the file): the next call goes on
  // from there.
  void end_poll() { reader_.reset(); }
  // Whether a poll is going on.
  bool polling() const { return reader_.has_value(); }
  // Begins a poll (next() begins one itself when none goes on): it hands
  // out the lines that begin before the size the file has now. Errors as
  // next()'s.
  core::Status start_poll();
  // A poll ends, for readers that take a bounded slice at a time, once it
  // has handed out `bytes` (0: no bound); cut_short() then says the poll
  // stopped there rather than at the end of what the file held.
  void limit_poll(uint64_t bytes) { poll_bytes_ = bytes; }
  bool cut_short() const { return cut_short_; }

  const std::filesystem::path& path() const { return path_; }
  // Just past the last complete line handed out (where the next poll goes
  // on), and that line's number and start.
  uint64_t offset() const { return offset_; }
  uint64_t line_number() const { return line_; }
  uint64_t line_offset() const { return line_offset_; }
  bool lines_known() const { return lines_known_; }

 private:

  std::filesystem::path path_;
  Links links_;
  std::optional<LineReader> reader_;  // while a poll goes on
  uint64_t offset_ = 0;
  uint64_t line_ = 0;
  uint64_t line_offset_ = 0;
  uint64_t inode_ = 0;
  std::optional<uint64_t> near_end_;
  bool lines_known_ = true;
  bool reset_ = false;
  uint64_t poll_bytes_ = 0;
  uint64_t poll_start_ = 0;  // where the poll going on began
  uint64_t poll_end_ = 0;    // and the file's size when it began
  bool cut_short_ = false;
};

// metrics.jsonl followed as it grows, row by row, under the line policy:
// lines that do not read are skipped and counted (skipped()).
//
// The follower learns the run's attempts from the run.meta beside the file
// (looked at again whenever it changes) and says of each row whether it
// rewinds the history (rewinds_to: the first row of a continued attempt).
// It keeps the RewindIndex of the rows it read, so that a reader can show
// the one history of what it has followed so far (ShownRowReader over
// scan()).
class RowFollower {
 public:
  explicit RowFollower(std::filesystem::path file, Links links = Links::NoFollow)
      : lines_(std::move(file), links) {}

  void start_near_end(uint64_t bytes) { lines_.start_near_end(bytes); }
  // Rows' numbers are left unconverted (see MetricRowReader::skip_values).
  void skip_values() { convert_values_ = false; }

  // The next complete row, or nullptr when there is none for now (see
  // LineFollower::next). The row is valid until the next call.
  core::Result<const MetricRow*> next();
  // True once after the file was found shrunk or replaced: the rows that
  // follow start again from its beginning (and what the follower knew of
  // the rows before, rewinds and skipped lines, is gone with them).
  bool take_reset();
  void end_poll() { lines_.end_poll(); }
  void limit_poll(uint64_t bytes) { lines_.limit_poll(bytes); }
  bool cut_short() const { return lines_.cut_short(); }

  // Of the row last returned: where its line starts, and, when it is the
  // first row of a continued attempt, its step (every earlier row at or
  // above it is superseded). Files of recorders that did not note their
  // attempts but did restart are read by the older rule: any row whose step
  // is below the row's before it rewinds.
  uint64_t row_offset() const { return lines_.line_offset(); }
  std::optional<uint64_t> rewinds_to() const { return rewinds_to_; }
  // Just past the last complete line read.
  uint64_t offset() const { return lines_.offset(); }
  uint64_t line_number() const { return lines_.line_number(); }
  // Every row read so far, from the start of the file (or of the part
  // followed), and where the complete lines end: the first pass a
  // ShownRowReader needs.
  RewindScan scan() const { return RewindScan{rewinds_, lines_.offset()}; }
  std::optional<uint64_t> last_step() const { return last_step_; }
  const SkippedLines& skipped() const { return skipped_; }
  const std::filesystem::path& path() const { return lines_.path(); }

 private:
  void look_at_history();

  LineFollower lines_;
  core::JsonReader json_;
  bool convert_values_ = true;
  RunHistory history_;
  LogStat meta_seen_;
  size_t next_attempt_ = 0;  // the first attempt no row has reached yet
  RewindIndex rewinds_;
  std::optional<uint64_t> rewinds_to_;
  std::optional<uint64_t> last_step_;
  SkippedLines skipped_;
  bool reset_ = false;
};

// One line of events.jsonl (its line number `line_number`, of `file`) under
// the line policy: nothing for a blank line; for one that does not read
// (not UTF-8, not an event), an error naming file, line and column.
core::Result<std::optional<core::Event>> read_event_line(core::JsonReader& json, std::string_view raw,
                                                        uint64_t line_number, const std::filesystem::path& file);

// events.jsonl followed as it grows, event by event, under the same line
// policy (a null number reads as NaN). Metric events can be passed over
// without being decoded, for readers that want the rest only.
class EventFollower {
 public:
  explicit EventFollower(std::filesystem::path file, Links links = Links::NoFollow)
      : lines_(std::move(file), links) {}

  // Lines in the writer's form of a METRIC, METRICS_BATCH or
  // METRICS_REGISTERED event are passed over unread from now on.
  void skip_metric_events() { skip_metrics_ = true; }
  // The next complete event, or nullptr when there is none for now. Valid
  // until the next call.
  core::Result<const core::Event*> next();
  bool take_reset() { return lines_.take_reset(); }
  void end_poll() { lines_.end_poll(); }
  void limit_poll(uint64_t bytes) { lines_.limit_poll(bytes); }
  bool cut_short() const { return lines_.cut_short(); }
  uint64_t offset() const { return lines_.offset(); }
  const SkippedLines& skipped() const { return skipped_; }

 private:
  LineFollower lines_;
  core::JsonReader json_;
  core::Event event_;
  bool skip_metrics_ = false;
  SkippedLines skipped_;
};

}  // namespace zilk::store
