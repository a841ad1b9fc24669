#include "store/meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/decode.h"
#include "store/fileio.h"

namespace zilk::store {
namespace {

using core::JsonValue;
using core::Result;
using core::Status;
using core::ZilkError;

// The Gregorian calendar repeats every 400 years, which are this many days.
constexpr int64_t kDaysPer400Years = 146097;
static_assert(std::chrono::years(400) == std::chrono::days(kDaysPer400Years));

int64_t saturating_seconds(double t) {
  if (std::isnan(t)) return 0;
  // This is 2^63, which a double holds exactly, while the largest int64_t would round up to it.
  // Casting a value outside the range is undefined, so both ends are caught here, and NaN before
  // them because it fails both comparisons.
  if (t >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (t <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);  // truncates toward zero
}

}  // namespace

JsonValue RunMetaFile::to_json() const {
  JsonValue::Object o{{"run_id", run_id.to_string()},
                      {"project", project},
                      {"start_time_secs", start_time_secs},
                      {"mode", mode}};
  if (name) o.emplace_back("name", *name);
  if (!tags.empty()) {
    JsonValue::Array a;
    for (const std::string& tag : tags) a.emplace_back(tag);
    o.emplace_back("tags", JsonValue(std::move(a)));
  }
  if (notes) o.emplace_back("notes", *notes);
  o.insert(o.end(), identity.begin(), identity.end());
  if (!attempts.empty()) {
    JsonValue::Array a;
    for (const Attempt& at : attempts) {
      JsonValue::Object entry{{"metrics_offset", at.metrics_offset}, {"events_offset", at.events_offset}};
      if (at.recorded_secs) entry.emplace_back("recorded_secs", *at.recorded_secs);
      a.emplace_back(std::move(entry));
    }
    o.emplace_back("attempts", JsonValue(std::move(a)));
  }
  return JsonValue(std::move(o));
}

JsonValue Summary::to_json() const {
  JsonValue::Object o{{"run_id", run_id.to_string()},
                      {"project", project},
                      {"duration_secs", duration_secs},
                      {"reason", core::wire_value(reason)},
                      {"steps", steps},
                      {"dropped", dropped}};
  if (dropped_rows) o.emplace_back("dropped_rows", *dropped_rows);
  if (dropped_events) o.emplace_back("dropped_events", *dropped_events);
  o.insert(o.end(), ending.begin(), ending.end());
  if (!media.is_null()) o.emplace_back("media", media);
  return JsonValue(std::move(o));
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<ArrayTask> slurm_array_task() {
  const auto var = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  ArrayTask task{var("SLURM_ARRAY_JOB_ID"), var("SLURM_ARRAY_TASK_ID"), var("SLURM_ARRAY_TASK_MAX")};
  if (!all_digits(task.array_job_id) || !all_digits(task.task_id)) return std::nullopt;
  if (!all_digits(task.task_max)) task.task_max.clear();
  return task;
}

std::string run_dir_name(std::string_view project, double t, const std::optional<ArrayTask>& task) {
  using namespace std::chrono;
  const int64_t s = saturating_seconds(t);
  // Floor division so that times before the epoch count back (computed on
  // integers: the extreme times would overflow a seconds duration).
  int64_t day = s / 86400;
  int64_t rem = s % 86400;
  if (rem < 0) {
    rem += 86400;
    --day;
  }
  const hh_mm_ss<seconds> time{seconds{rem}};
  // The calendar types date the day within its 400-year cycle from the
  // epoch; whole cycles only add to the year, so every representable time
  // has a date, far beyond the range of std::chrono::year.
  int64_t cycles = day / kDaysPer400Years;
  if (day % kDaysPer400Years < 0) --cycles;
  const year_month_day date{sys_days{days{day - cycles * kDaysPer400Years}}};
  const int64_t year = static_cast<int64_t>(static_cast<int>(date.year())) + cycles * 400;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04lld%02u%02u_%02lld%02lld%02lld", static_cast<long long>(year),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  std::string name(project);
  name += '_';
  if (task && all_digits(task->array_job_id) && all_digits(task->task_id)) {
    // Leading zeros are SLURM's own business: the task's number is what sorts.
    std::string_view id = task->task_id, max = task->task_max;
    while (id.size() > 1 && id.front() == '0') id.remove_prefix(1);
    while (max.size() > 1 && max.front() == '0') max.remove_prefix(1);
    constexpr size_t kMostWidth = 7;  // SLURM's largest MaxArraySize is 4000001
    const size_t width = all_digits(max) ? std::min(max.size(), kMostWidth) : 0;
    name += task->array_job_id;
    name += '_';
    if (id.size() < width) name.append(width - id.size(), '0');
    name += id;
    name += '_';
  }
  name += stamp;
  return name;
}

core::Status validate_project_name(std::string_view project) {
  if (project.empty() || project == "." || project == ".." ||
      project.find('/') != std::string_view::npos || project.find('\0') != std::string_view::npos) {
    // Quoted as JSON so that a NUL or other control character shows up in the message.
    std::string shown;
    core::append_json_string(shown, project);
    return ZilkError::io_message("invalid project name " + shown +
                                 ": it names the run directory, so it must not be empty, \".\" or "
                                 "\"..\", nor contain '/' or NUL");
  }
  return core::ok();
}

Result<std::filesystem::path> create_run_dir(const std::filesystem::path& log_dir,
                                             std::string_view project, double t,
                                             const std::optional<ArrayTask>& task) {
  ZILK_TRY(validate_project_name(project));
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return ZilkError::io(ec).with_path(log_dir);
  // mkdir either creates the directory or fails, atomically, also on a
  // shared file system: whoever creates a name owns it, and everyone else
  // moves on to the next suffix. An existing name is never reused.
  const std::string base = run_dir_name(project, t, task);
  for (unsigned n = 1; n <= kMaxRunDirSuffix; ++n) {
    auto path = log_dir / (n == 1 ? base : base + "_" + std::to_string(n));
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST && errno != EINTR) return ZilkError::io_errno(errno).with_path(path);
  }
  return ZilkError::io_message("no free run directory name for " + base + " under " +
                               log_dir.string());
}

Status write_json(const std::filesystem::path& dir, std::string_view name, const JsonValue& value) {
  return replace_file(dir / std::string(name), core::to_json_pretty(value), Links::NoFollow);
}

Result<RunMetaFile> parse_run_meta(std::string_view text) {
  RunMetaFile m;
  ZILK_TRY(core::struct_from_json(text, "struct RunMetaFile",
                                  {{"run_id", &m.run_id},
                                   {"project", &m.project},
                                   {"start_time_secs", &m.start_time_secs},
                                   {"mode", &m.mode},
                                   {"name", &m.name, false},
                                   {"tags", &m.tags, false},
                                   {"notes", &m.notes, false}}));
  // The attempts, an array of objects the field list cannot take; a value
  // of another shape is none.
  if (text.find("\"attempts\"") != std::string_view::npos) {
    if (auto doc = core::json_value_from_text(text); doc && doc->is_object()) {
      if (const JsonValue* list = doc->find("attempts"); list && list->is_array()) {
        for (const JsonValue& a : list->as_array()) {
          const JsonValue* metrics = a.is_object() ? a.find("metrics_offset") : nullptr;
          const JsonValue* events = a.is_object() ? a.find("events_offset") : nullptr;
          if (!metrics || !metrics->is_uint() || !events || !events->is_uint())
            return ZilkError::json("invalid attempt in run.meta: expected metrics_offset and events_offset");
          Attempt attempt{metrics->as_uint(), events->as_uint()};
          // A time that is not one a recorder wrote is none.
          if (const JsonValue* secs = a.find("recorded_secs")) {
            const double v = secs->is_double() ? secs->as_double()
                             : secs->is_uint() ? static_cast<double>(secs->as_uint())
                                               : -1;
            if (v >= 0 && v <= 1e12) attempt.recorded_secs = v;
          }
          m.attempts.push_back(attempt);
        }
      }
    }
  }
  return m;
}

Result<Summary> parse_summary(std::string_view text) {
  Summary s;
  ZILK_TRY(core::struct_from_json(text, "struct Summary",
                                  {{"run_id", &s.run_id},
                                   {"project", &s.project},
                                   {"duration_secs", &s.duration_secs},
                                   {"reason", &s.reason},
                                   {"steps", &s.steps},
                                   {"dropped", &s.dropped},
                                   {"dropped_rows", &s.dropped_rows, false},
                                   {"dropped_events", &s.dropped_events, false},
                                   {"media", &s.media, false}}));
  return s;
}

Result<RunMetaFile> read_run_meta(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return text.error();
  return parse_run_meta(*text);
}

Result<Summary> read_summary(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return text.error();
  return parse_summary(*text);
}

double wall_clock_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0.0;
  // Nanoseconds since 1970 have passed 2^53, so converting the whole count to double would round
  // it; seconds and remainder each convert exactly. 1500000000 ns gives 1 + 0.5.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace zilk::store
