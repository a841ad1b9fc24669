#include "store/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/decode.h"
#include "core/fd.h"
#include "core/json.h"
#include "store/fileio.h"
#include "store/lines.h"
#include "store/rewind.h"
#include "store/run_dir.h"

namespace zilk::store {
namespace fs = std::filesystem;

namespace {

// Whether the run directory belongs to this process's user; why not when
// it does not. A link that names it must be the user's too: one another
// user planted in a shared log directory could lead to any run of this
// user's, elsewhere.
std::optional<std::string> not_ours(const fs::path& dir) {
  const auto theirs = [](uid_t uid) {
    return "it belongs to user " + std::to_string(uid) + "; only your own runs are continued";
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (st.st_uid != ::geteuid()) return theirs(st.st_uid);
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  if (::stat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (st.st_uid != ::geteuid()) return theirs(st.st_uid);
  return std::nullopt;
}

// The runs one level below log_dir whose run.meta reads, this user's only
// (each other one is passed over, with why).
std::vector<RunDir> runs_under(const fs::path& log_dir, const PassedOver& passed_over) {
  std::vector<RunDir> out;
  std::error_code ec;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    auto run = RunDir::open(it->path());
    if (!run || !run->meta()) continue;
    if (const auto why = not_ours(it->path())) {
      if (passed_over) passed_over("passing over run " + it->path().native() + ": " + *why);
      continue;
    }
    out.push_back(std::move(*run));
  }
  return out;
}

// The newest of `runs` (by start time, then name) that `keep` accepts.
template <class Keep>
const RunDir* newest(const std::vector<RunDir>& runs, Keep&& keep) {
  const RunDir* best = nullptr;
  for (const RunDir& run : runs) {
    if (!keep(run)) continue;
    const double start = run.meta()->start_time_secs;
    if (!best || start > best->meta()->start_time_secs ||
        (start == best->meta()->start_time_secs && run.path() > best->path()))
      best = &run;
  }
  return best;
}

// A log of the run, opened to be cut, without following a link at its own
// name and only as a regular file; nothing when there is none.
core::Result<std::optional<core::Fd>> open_log(const fs::path& file) {
  core::Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<core::Fd>();
    return run_file_open_error(file, errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return core::ZilkError::io_errno(errno).with_path(file);
  if (!S_ISREG(st.st_mode)) return core::ZilkError::io_message("not a regular file").with_path(file);
  return std::optional<core::Fd>(std::move(fd));
}

// Cuts a log back to its last line feed: a writer killed mid-line leaves a
// half line that the next line appended would join into one bad line.
core::Status cut_torn_line(const fs::path& file, const std::optional<core::Fd>& log) {
  if (!log) return core::ok();
  const int fd = log->get();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return core::ZilkError::io_errno(errno).with_path(file);
  off_t end = st.st_size;
  char buf[4096];
  while (end > 0) {
    const off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - from), from);
    if (n < 0) return core::ZilkError::io_errno(errno).with_path(file);
    if (n == 0) break;
    const char* nl = nullptr;
    for (ssize_t i = n; i > 0; --i)
      if (buf[i - 1] == '\n') {
        nl = buf + i - 1;
        break;
      }
    if (nl) {
      end = from + (nl - buf) + 1;
      break;
    }
    end = from;
  }
  if (end == st.st_size) return core::ok();
  if (::ftruncate(fd, end) != 0) return core::ZilkError::io_errno(errno).with_path(file);
  return core::ok();
}

}  // namespace

core::Result<std::optional<fs::path>> find_run_to_resume(const fs::path& log_dir, std::string_view what,
                                                         std::string_view project, const PassedOver& passed_over) {
  using Found = std::optional<fs::path>;
  if (what == "latest") {
    const auto runs = runs_under(log_dir, passed_over);
    const RunDir* run = newest(runs, [&](const RunDir& r) { return r.meta()->project == project; });
    // A run that completed is not continued: the script starts a new one.
    if (!run) return Found();
    const RunStatus status = run->status(wall_clock_secs(), host_name());
    if (status.state == RunState::Finished && status.reason == core::FinishReason::Completed) return Found();
    return Found(run->path());
  }
  const fs::path given(what);
  std::error_code ec;
  for (const fs::path& dir : {given, log_dir / given}) {
    if (fs::is_regular_file(dir / std::string(kRunMetaFile), ec)) return Found(dir);
  }
  if (auto id = core::Uuid::parse(what)) {
    const auto runs = runs_under(log_dir, passed_over);
    if (const RunDir* run = newest(runs, [&](const RunDir& r) { return r.meta()->run_id == *id; }))
      return Found(run->path());
  }
  return core::ZilkError::message("no run \"" + std::string(what) + "\" to resume: not a run directory, nor the id " +
                                  "of a run under " + log_dir.string());
}

std::optional<fs::path> find_slurm_run(const fs::path& log_dir, std::string_view job_id, std::string_view array_task_id,
                                       std::string_view project, const PassedOver& passed_over) {
  if (job_id.empty()) return std::nullopt;
  const auto runs = runs_under(log_dir, passed_over);
  const RunDir* run = newest(runs, [&](const RunDir& r) {
    return r.slurm("job_id") == job_id && r.slurm("array_task_id") == array_task_id &&
           (project.empty() || r.meta()->project == project);
  });
  if (!run) return std::nullopt;
  return run->path();
}

core::Result<ResumedRun> prepare_resume(const fs::path& run_dir, bool check_live) {
  if (const auto why = not_ours(run_dir))
    return core::ZilkError::message("cannot continue " + run_dir.string() + ": " + *why);
  // One recorder at a time, from before anything of the run is changed.
  auto lock = RunLock::acquire(run_dir);
  if (!lock) return lock.error();
  auto run = RunDir::open(run_dir);
  if (!run) return run.error();
  if (!run->meta()) {
    if (run->meta_error()) return *run->meta_error();
    return core::ZilkError::io_errno(ENOENT).with_path(run->file(kRunMetaFile));
  }
  ResumedRun r;
  r.lock = std::move(*lock);
  r.meta = *run->meta();
  r.restarts = run->restarts();
  // A run that was lost says in its heartbeat what it had recorded.
  if (run->heartbeat())
    if (auto media = MediaCounts::from_json(run->heartbeat()->media)) r.media = *media;
  const fs::path summary_file = run->file(kSummaryFile);
  const bool ended = run->summary_written().has_value();
  if (const auto& summary = run->summary()) {
    r.dropped = summary->dropped;
    const bool none = summary->dropped == 0;
    r.dropped_rows = summary->dropped_rows ? summary->dropped_rows : none ? std::optional<uint64_t>(0) : std::nullopt;
    r.dropped_events =
        summary->dropped_events ? summary->dropped_events : none ? std::optional<uint64_t>(0) : std::nullopt;
    if (std::isfinite(summary->duration_secs) && summary->duration_secs > 0) r.duration_secs = summary->duration_secs;
    if (auto media = MediaCounts::from_json(summary->media)) r.media = *media;
  } else if (const auto& beat = run->heartbeat();
             check_live && beat && !heartbeat_lost(*beat, wall_clock_secs(), host_name())) {
    return core::ZilkError::message("run " + run_dir.string() + " is still being recorded (by process " +
                                    std::to_string(beat->pid) + " on " + beat->host + ")");
  } else if (const auto recorded = run->recorded_so_far()) {
    // An attempt killed before its summary: the time it recorded, up to
    // its last heartbeat and its logs' last writes.
    r.duration_secs = *recorded;
  } else if (beat && run->meta()->attempts.empty() && beat->time_secs > r.meta.start_time_secs) {
    // The one attempt of an older recorder, which did not count its time.
    r.duration_secs = beat->time_secs - r.meta.start_time_secs;
  }
  // Both logs are found fit to append to before either is changed.
  auto events = open_log(run->events_path());
  if (!events) return events.error();
  auto metrics = open_log(run->metrics_path());
  if (!metrics) return metrics.error();
  ZILK_TRY(cut_torn_line(run->events_path(), *events));
  ZILK_TRY(cut_torn_line(run->metrics_path(), *metrics));
  r.metrics_size = stat_log(run->metrics_path()).size;
  r.events_size = stat_log(run->events_path()).size;

  // The history the earlier attempts show. A line that does not read is
  // gone past (the rows after it are recorded and counted).
  if (stat_log(run->metrics_path()).exists) {
    auto history = history_of(run->metrics_path());
    if (!history) return history.error();
    auto rows = ShownRowReader::open(run->metrics_path(), *history);
    if (!rows) return rows.error();
    rows->skip_values();  // steps and names are all this needs
    rows->skip_bad_lines();
    for (;;) {
      auto row = rows->next();
      if (!row) return row.error();
      if (*row == nullptr) break;
      if (!machine_row(**row)) r.steps.add((*row)->step);
      r.last_step = std::max(r.last_step, (*row)->step);
    }
  }
  std::error_code ec;
  if (ended && !fs::remove(summary_file, ec) && ec) return core::ZilkError::io(ec).with_path(summary_file);
  return r;
}

}  // namespace zilk::store
