/*
 * Finds an earlier run's directory and prepares it so that a new attempt can append to its logs.
 * find_run_to_resume and find_slurm_run choose by the run.meta files they find. prepare_resume
 * then takes the chosen directory, refuses a run still being recorded if asked to check, cuts
 * half-written lines off both logs and rebuilds the list of recorded steps. It changes files on
 * disk, so it has to finish before a new writer appends to them.
 */
#include "store/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/decode.h"
#include "core/fd.h"
#include "core/json.h"
#include "store/fileio.h"
#include "store/lines.h"
#include "store/runs.h"

namespace zilk::store {
namespace fs = std::filesystem;

namespace {

// A number is treated like a missing member: both give an empty string.
std::string member_text(const core::JsonValue* v) { return v && v->is_string() ? v->as_string() : std::string(); }

struct MetaDoc {
  std::optional<RunMetaFile> meta;
  std::string job_id, array_task_id;
  uint64_t restarts = 0;
};

MetaDoc read_meta_doc(const fs::path& run_dir) {
  MetaDoc d;
  auto text = read_file(run_dir / "run.meta");
  if (!text) return d;
  auto meta = parse_run_meta(*text);
  if (!meta) return d;
  d.meta = std::move(*meta);
  // The same text is parsed again as plain JSON, because parse_run_meta does not keep these keys.
  if (auto doc = core::json_value_from_text(*text); doc && doc->is_object()) {
    if (const auto* slurm = doc->find("slurm"); slurm && slurm->is_object()) {
      d.job_id = member_text(slurm->find("job_id"));
      d.array_task_id = member_text(slurm->find("array_task_id"));
    }
    if (const auto* r = doc->find("restarts"); r && r->is_uint()) d.restarts = r->as_uint();
  }
  return d;
}

// The runs one level below log_dir with a readable run.meta, each with it.
std::vector<std::pair<fs::path, MetaDoc>> runs_under(const fs::path& log_dir) {
  std::vector<std::pair<fs::path, MetaDoc>> out;
  std::error_code ec;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // An entry that cannot be examined is passed over: a successful increment() clears ec again,
    // so the scan goes on.
    if (!it->is_directory(ec)) continue;
    MetaDoc doc = read_meta_doc(it->path());
    if (doc.meta) out.emplace_back(it->path(), std::move(doc));
  }
  return out;
}

// The newest of `runs` (by start time, then name) that `keep` accepts.
template <class Keep>
std::optional<fs::path> newest(const std::vector<std::pair<fs::path, MetaDoc>>& runs, Keep&& keep) {
  const std::pair<fs::path, MetaDoc>* best = nullptr;
  for (const auto& run : runs) {
    if (!keep(run.second)) continue;
    // On equal start times the greater path wins, so run_2 is preferred to run. The meta of each
    // entry is set, as runs_under drops directories without one.
    if (!best || run.second.meta->start_time_secs > best->second.meta->start_time_secs ||
        (run.second.meta->start_time_secs == best->second.meta->start_time_secs && run.first > best->first))
      best = &run;
  }
  if (!best) return std::nullopt;
  return best->first;
}

// Cuts a log back to its last line feed: a writer killed mid-line leaves a
// half line that the next line appended would join into one bad line.
core::Status cut_torn_line(const fs::path& file) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so a link in the log's place does not get
  // its target truncated.
  core::Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return core::ok();
    return core::ZilkError::io_errno(errno).with_path(file);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return core::ZilkError::io_errno(errno).with_path(file);
  if (!S_ISREG(st.st_mode)) return core::ZilkError::io_message("not a regular file").with_path(file);
  off_t end = st.st_size;
  char buf[4096];
  // Searches backwards in blocks. In a file of 10000 bytes the first block starts at 5904; a last
  // line feed at byte 6000 is buf[96], so end becomes 6001. Without any line feed end reaches 0
  // and the file is emptied.
  while (end > 0) {
    const off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t n = ::pread(fd.get(), buf, static_cast<size_t>(end - from), from);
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
  if (::ftruncate(fd.get(), end) != 0) return core::ZilkError::io_errno(errno).with_path(file);
  return core::ok();
}

// True when a row has values and their names all start with sys/. One other name, such as loss
// beside sys/cpu, makes it false, and so does a row without values.
bool machine_row(const MetricRow& row) {
  if (row.values.empty()) return false;
  for (const auto& [name, value] : row.values)
    if (name.substr(0, 4) != "sys/") return false;
  return true;
}

}  // namespace

// history never decreases, so lower_bound counts the steps below the given one. With {1, 2, 2, 5}
// and last_step 5, step 2 keeps 1 row, while step 5 supersedes nothing and keeps all 4.
uint64_t ResumedRun::rows_kept_before(uint64_t step) const {
  if (step >= last_step) return history.size();
  return static_cast<uint64_t>(std::lower_bound(history.begin(), history.end(), step) - history.begin());
}

core::Result<fs::path> find_run_to_resume(const fs::path& log_dir, std::string_view what, std::string_view project) {
  const auto runs = runs_under(log_dir);
  std::optional<fs::path> found;
  if (what == "latest") {
    found = newest(runs, [&](const MetaDoc& d) { return d.meta->project == project; });
    if (!found)
      return core::ZilkError::message("no run of project \"" + std::string(project) + "\" to resume under " +
                                      log_dir.string());
    return *found;
  }
  const fs::path given(what);
  std::error_code ec;
  // Tried as a path of its own first, then under log_dir; a run id is looked up after both. The
  // project plays no part here, unlike with latest.
  for (const fs::path& dir : {given, log_dir / given}) {
    if (fs::is_regular_file(dir / "run.meta", ec)) return dir;
  }
  if (auto id = core::Uuid::parse(what)) {
    found = newest(runs, [&](const MetaDoc& d) { return d.meta->run_id == *id; });
    if (found) return *found;
  }
  return core::ZilkError::message("no run \"" + std::string(what) + "\" to resume: not a run directory, nor the id " +
                                  "of a run under " + log_dir.string());
}

std::optional<fs::path> find_slurm_run(const fs::path& log_dir, std::string_view job_id, std::string_view array_task_id,
                                       std::string_view project) {
  // An empty id would match runs recorded without a SLURM job, as their job_id is empty too.
  if (job_id.empty()) return std::nullopt;
  return newest(runs_under(log_dir), [&](const MetaDoc& d) {
    return d.job_id == job_id && d.array_task_id == array_task_id && (project.empty() || d.meta->project == project);
  });
}

core::Result<ResumedRun> prepare_resume(const fs::path& run_dir, bool check_live) {
  MetaDoc doc = read_meta_doc(run_dir);
  if (!doc.meta) {
    auto meta = read_run_meta(run_dir / "run.meta");  // for the error that names the file
    if (!meta) return meta.error();
    return core::ZilkError::message("cannot read " + (run_dir / "run.meta").string());
  }
  ResumedRun r;
  r.meta = std::move(*doc.meta);
  r.restarts = doc.restarts;
  const fs::path summary_file = run_dir / "summary.json";
  std::error_code ec;
  const bool ended = fs::exists(summary_file, ec);
  if (ended) {
    if (auto summary = read_summary(summary_file)) {
      r.dropped = summary->dropped;
      if (std::isfinite(summary->duration_secs) && summary->duration_secs > 0) r.duration_secs = summary->duration_secs;
    }
  } else if (auto beat = read_heartbeat(run_dir); check_live && beat && !heartbeat_lost(*beat, wall_clock_secs(), host_name())) {
    return core::ZilkError::message("run " + run_dir.string() + " is still being recorded (by process " +
                                    std::to_string(beat->pid) + " on " + beat->host + ")");
  }
  // Comes after the check above, as cutting a log under a live writer could lose data, and before
  // the rows are read, so that the count matches what stays in the file.
  ZILK_TRY(cut_torn_line(run_dir / "events.jsonl"));
  ZILK_TRY(cut_torn_line(run_dir / "metrics.jsonl"));

  // The history the earlier attempts show: a row whose step falls below the
  // one before it supersedes the rows from its step on. A row that cannot be
  // read ends the count there (the rows are recorded; only the count is
  // short).
  if (auto rows = MetricRowReader::open(run_dir / "metrics.jsonl")) {
    rows->skip_values();  // steps and names are all this needs
    bool any = false;
    for (;;) {
      auto row = rows->next();
      if (!row || !*row) break;
      const uint64_t step = (*row)->step;
      // Steps 1, 2, 3, 2 leave {1} here and {1, 2} after the push. A step equal to the last one
      // removes nothing, so both rows count.
      if (any && step < r.last_step)
        r.history.erase(std::lower_bound(r.history.begin(), r.history.end(), step), r.history.end());
      // Machine rows stay out of history but still move last_step, and can supersede earlier rows.
      if (!machine_row(**row)) r.history.push_back(step);
      r.last_step = step;
      any = true;
    }
  }
  // Done last, so a failure further up leaves the run marked as ended. A file already gone is no
  // error: remove() then returns false with ec clear.
  if (ended && !fs::remove(summary_file, ec) && ec) return core::ZilkError::io(ec).with_path(summary_file);
  return r;
}

}  // namespace zilk::store
