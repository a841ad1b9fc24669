#include "store/run_dir.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/utf8.h"
#include "store/fileio.h"

namespace zilk::store {
namespace fs = std::filesystem;

namespace {

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// A small file of a run: its text and when it was written; nothing when it
// is absent.
struct SmallFile {
  std::string text;
  double mtime = 0;
};
core::Result<std::optional<SmallFile>> read_small(const fs::path& file) {
  auto fd = open_run_file(file, Links::NoFollow);
  if (!fd) {
    if (fd.error().os_error() == ENOENT) return std::optional<SmallFile>();
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return core::ZilkError::io_errno(errno).with_path(file);
  if (static_cast<uint64_t>(st.st_size) > kMaxMetaFileBytes)
    return core::ZilkError::io_message("file is larger than " + std::to_string(kMaxMetaFileBytes) + " bytes")
        .with_path(file);
  SmallFile out;
  out.mtime = mtime_of(st);
  out.text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == out.text.size()) out.text.resize(std::min(kMaxMetaFileBytes + 1, 2 * out.text.size() + 4096));
    const ssize_t n = ::read(fd->get(), out.text.data() + got, out.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::ZilkError::io_errno(errno).with_path(file);
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > kMaxMetaFileBytes)
      return core::ZilkError::io_message("file is larger than " + std::to_string(kMaxMetaFileBytes) + " bytes")
          .with_path(file);
  }
  out.text.resize(got);
  return std::optional<SmallFile>(std::move(out));
}

std::string member_text(const core::JsonValue* v) {
  if (!v) return {};
  if (v->is_string()) return v->as_string();
  if (v->is_uint()) return std::to_string(v->as_uint());
  if (v->is_int()) return std::to_string(v->as_int());
  return {};
}

}  // namespace

std::string RunStatus::text() const {
  switch (state) {
    case RunState::Finished: return std::string(core::wire_name(reason));
    case RunState::Lost: return "lost";
    case RunState::Suspended: return "suspended";
    case RunState::Running: break;
  }
  return "running";
}

core::Result<Heartbeat> parse_heartbeat(std::string_view text) {
  Heartbeat beat;
  double recorded = std::nan("");
  ZILK_TRY(core::struct_from_json(text, "struct Heartbeat",
                                  {{"time_secs", &beat.time_secs},
                                   {"host", &beat.host},
                                   {"pid", &beat.pid},
                                   {"step", &beat.step},
                                   {"steps", &beat.steps, false},
                                   {"recorded_secs", &recorded, false},
                                   {"media", &beat.media, false}}));
  // A time nobody recorded is none (the file may have been written by anybody).
  if (recorded >= 0 && recorded <= 1e12) beat.recorded_secs = recorded;
  return beat;
}

namespace {

// The process of this host a heartbeat names, when it names one.
std::optional<pid_t> local_pid(const Heartbeat& beat, std::string_view this_host) {
  if (beat.host.empty() || beat.host != this_host) return std::nullopt;
  if (beat.pid == 0 || beat.pid > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(beat.pid);
}

// When this machine booted (wall clock, whole seconds; /proc/stat's btime).
std::optional<double> boot_time() {
  auto got = read_small("/proc/stat");
  if (!got || !*got) return std::nullopt;
  const std::string& text = (*got)->text;
  const size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long long secs = std::strtoull(text.c_str() + at + 7, &end, 10);
  if (end == text.c_str() + at + 7) return std::nullopt;
  return static_cast<double>(secs);
}

}  // namespace

bool heartbeat_suspended(const Heartbeat& beat, std::string_view this_host) {
  const std::optional<pid_t> pid = local_pid(beat, this_host);
  if (!pid) return false;
  auto got = read_small("/proc/" + std::to_string(*pid) + "/stat");
  if (!got || !*got) return false;
  // "pid (comm) S ppid ...": the name may hold anything, the state follows
  // its last ')'; the start time (clock ticks after boot) is field 22.
  const std::string& stat = (*got)->text;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
  const char* p = stat.c_str() + close + 2;
  for (int field = 3; field < 22 && *p; ++field) {
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(p, &end, 10);
  const long per_sec = ::sysconf(_SC_CLK_TCK);
  const std::optional<double> booted = boot_time();
  if (end == p || per_sec <= 0 || !booted) return false;
  // The boot time is in whole seconds: a second's leeway.
  return *booted + static_cast<double>(ticks) / static_cast<double>(per_sec) <= beat.time_secs + 1;
}

bool heartbeat_lost(const Heartbeat& beat, double now, std::string_view this_host) {
  const std::optional<pid_t> pid = local_pid(beat, this_host);
  if (!(now - beat.time_secs <= kLostAfterSecs)) return !heartbeat_suspended(beat, this_host);
  if (!pid) return false;
  return ::kill(*pid, 0) != 0 && errno == ESRCH;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

LogStat stat_log(const fs::path& file) {
  struct stat st {};
  LogStat s;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
  s.exists = true;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime = mtime_of(st);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.device = static_cast<uint64_t>(st.st_dev);
  return s;
}

// --- RunDir ------------------------------------------------------------------

void RunDir::warn(const core::ZilkError& error, std::string_view file) {
  warnings_.push_back(RunWarning{this->file(file), error.to_string()});
}

core::Result<RunDir> RunDir::open(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::ZilkError::io_errno(errno).with_path(dir);
  if (!S_ISDIR(st.st_mode)) return core::ZilkError::io_message("not a directory").with_path(dir);
  return open_listed(dir);
}

RunDir RunDir::open_listed(const fs::path& dir) {
  RunDir run(dir);

  // A small file as found: absent, there and read, or there and not read
  // (warned about). Errors of reading name the file already; parse errors
  // are given it here.
  struct Doc {
    bool present = false;
    std::optional<SmallFile> read;
    std::optional<core::ZilkError> error;
  };
  auto read_doc = [&](std::string_view name) {
    Doc d;
    auto got = read_small(run.file(name));
    if (!got) {
      d.present = true;
      d.error = got.error();
      run.warn(*d.error, name);
    } else if (*got) {
      d.present = true;
      d.read = std::move(**got);
    }
    return d;
  };

  if (Doc meta = read_doc(kRunMetaFile); meta.present) {
    run.meta_present_ = true;
    run.meta_error_ = meta.error;
    if (meta.read) {
      run.meta_written_ = meta.read->mtime;
      if (auto parsed = parse_run_meta(meta.read->text); !parsed) {
        run.meta_error_ = parsed.error().with_path(run.file(kRunMetaFile));
        run.warn(*run.meta_error_, kRunMetaFile);
      } else {
        run.meta_ = std::move(*parsed);
        run.meta_text_ = std::move(meta.read->text);
      }
    }
  }
  if (Doc summary = read_doc(kSummaryFile); summary.read) {
    run.summary_written_ = summary.read->mtime;
    if (auto parsed = parse_summary(summary.read->text)) {
      run.summary_ = std::move(*parsed);
    } else {
      run.warn(parsed.error().with_path(run.file(kSummaryFile)), kSummaryFile);
    }
  } else if (summary.present) {
    run.summary_written_ = stat_log(run.file(kSummaryFile)).mtime;
  }
  // The heartbeat matters only to a run that has not finished.
  if (!run.summary_) {
    if (Doc beat = read_doc(kHeartbeatFile); beat.read) {
      run.heartbeat_written_ = beat.read->mtime;
      if (auto parsed = parse_heartbeat(beat.read->text)) {
        run.heartbeat_ = std::move(*parsed);
      } else {
        run.warn(parsed.error().with_path(run.file(kHeartbeatFile)), kHeartbeatFile);
      }
    } else if (beat.present) {
      run.heartbeat_written_ = stat_log(run.file(kHeartbeatFile)).mtime;
    }
  }
  return run;
}

std::string RunDir::name() const {
  const fs::path p = path_.has_filename() ? path_ : path_.parent_path();
  return core::to_valid_utf8(p.filename().native());
}

const core::JsonValue::Object& RunDir::meta_doc() const {
  if (!meta_doc_) {
    meta_doc_.emplace();
    if (auto doc = core::json_value_from_text(meta_text_); doc && doc->is_object()) meta_doc_ = std::move(doc->as_object());
  }
  return *meta_doc_;
}

std::string RunDir::meta_host() const {
  for (const auto& [k, v] : meta_doc())
    if (k == "host") return member_text(&v);
  return {};
}

std::string RunDir::slurm(std::string_view key) const {
  // Most runs are not a job's: their run.meta is not parsed again for it.
  if (meta_text_.find("\"slurm\"") == std::string::npos) return {};
  for (const auto& [k, v] : meta_doc()) {
    if (k != "slurm" || !v.is_object()) continue;
    return member_text(v.find(std::string(key)));
  }
  return {};
}

uint64_t RunDir::restarts() const {
  for (const auto& [k, v] : meta_doc())
    if (k == "restarts" && v.is_uint()) return v.as_uint();
  return 0;
}

std::optional<double> RunDir::last_seen() const {
  std::optional<double> seen;
  auto see = [&](double t) {
    if (t > 0 && (!seen || t > *seen)) seen = t;
  };
  if (heartbeat_) see(heartbeat_->time_secs);
  see(heartbeat_written_);
  if (metrics_log().exists) see(metrics_log().mtime);
  if (events_log().exists) see(events_log().mtime);
  return seen;
}

std::optional<double> RunDir::recorded_so_far() const {
  if (summary_) return std::nullopt;
  std::optional<double> secs;
  if (heartbeat_ && heartbeat_->recorded_secs) {
    double logs = 0;
    if (metrics_log().exists) logs = std::max(logs, metrics_log().mtime);
    if (events_log().exists) logs = std::max(logs, events_log().mtime);
    const double after = std::clamp(logs - heartbeat_->time_secs, 0.0, kHeartbeatEverySecs);
    secs = *heartbeat_->recorded_secs + (std::isfinite(after) ? after : 0.0);
  }
  if (meta_ && !meta_->attempts.empty()) {
    const std::optional<double>& began = meta_->attempts.back().recorded_secs;
    if (began && (!secs || *began > *secs)) secs = began;
  }
  return secs;
}

RunStatus RunDir::status(double now, std::string_view this_host) const {
  RunStatus s;
  if (summary_) {
    s.state = RunState::Finished;
    s.reason = summary_->reason;
    return s;
  }
  if (heartbeat_) {
    s.state = heartbeat_suspended(*heartbeat_, this_host)   ? RunState::Suspended
              : heartbeat_lost(*heartbeat_, now, this_host) ? RunState::Lost
                                                            : RunState::Running;
    return s;
  }
  // A run that has written nothing but its run.meta is as old as that.
  std::optional<double> seen = last_seen();
  if (meta_written_ > 0 && (!seen || meta_written_ > *seen)) seen = meta_written_;
  if (seen && !(now - *seen <= kLostAfterSecs)) s.state = RunState::Lost;
  return s;
}

core::Result<std::optional<core::JsonValue>> RunDir::read_config() const { return read_run_config(path_); }

core::Result<std::optional<core::JsonValue>> read_run_config(const fs::path& dir) {
  const fs::path file = dir / std::string(kConfigFile);
  auto got = read_small(file);
  if (!got) return got.error();
  if (!*got) return std::optional<core::JsonValue>();
  core::JsonReader json;
  auto value = json.read_value((*got)->text);
  if (!value) return value.error().with_path(file);
  return std::optional<core::JsonValue>(std::move(*value));
}

std::map<std::string, core::JsonValue> flatten_config(const core::JsonValue& doc) {
  std::map<std::string, core::JsonValue> out;
  auto walk = [&](auto& self, const core::JsonValue& v, const std::string& prefix) -> void {
    if (v.is_object() && !v.as_object().empty()) {
      for (const auto& [key, child] : v.as_object()) self(self, child, prefix.empty() ? key : prefix + "." + key);
      return;
    }
    out.insert_or_assign(prefix.empty() ? std::string("config") : prefix, v);
  };
  walk(walk, doc, "");
  return out;
}

std::optional<uint64_t> RunDir::last_row_step() const {
  if (!metrics_log().exists) return std::nullopt;
  return store::last_row_step(metrics_path(), Links::NoFollow);
}

// --- The last row ------------------------------------------------------------

namespace {

// The step of the last complete row in the last `want` bytes of a file of
// `size` bytes; nullopt when that row may start before them. Lines that do
// not read are gone past, as followers go past them.
std::optional<std::optional<uint64_t>> last_row_step_in_tail(int fd, const fs::path& file, uint64_t size,
                                                             size_t want) {
  using Answer = std::optional<uint64_t>;
  const uint64_t from = size > want ? size - want : 0;
  std::string tail(size - from, '\0');
  size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  tail.resize(got);
  // Only complete lines: a row being written has no line feed yet.
  size_t end = tail.rfind('\n');
  core::JsonReader reader;
  while (end != std::string::npos && end > 0) {
    const size_t start = tail.rfind('\n', end - 1);
    if (start == std::string::npos && from > 0) return std::nullopt;  // cut row
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    std::string_view line(tail.data() + begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto row = read_row_line(reader, file, line, true, 0, /*convert_values=*/false);
    if (row && *row != nullptr) return Answer((*row)->step);
    if (start == std::string::npos) break;
    end = start;
  }
  if (from > 0) return std::nullopt;  // no row that reads, or part of one line
  return Answer();
}

}  // namespace

std::optional<uint64_t> last_row_step(const fs::path& metrics_file, Links links) {
  // The last row fits in this much of the file's end in every real run; a
  // longer one just gives no answer. A listing reads thousands of these, so
  // a small tail is tried first.
  constexpr size_t kTail = 64 * 1024;
  auto fd = open_run_file(metrics_file, links);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_size <= 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  for (size_t want = 4096;; want = kTail) {
    if (auto step = last_row_step_in_tail(fd->get(), metrics_file, size, want)) return *step;
    if (want == kTail || size <= want) return std::nullopt;
  }
}

// --- Followers ---------------------------------------------------------------

LineFollower::LineFollower(fs::path file, Links links) : path_(std::move(file)), links_(links) {}

void LineFollower::start_near_end(uint64_t bytes) {
  if (offset_ == 0 && !reader_) near_end_ = bytes;
}

bool LineFollower::take_reset() { return std::exchange(reset_, false); }

core::Status LineFollower::start_poll() {
  cut_short_ = false;
  reader_.reset();
  const LogStat st = stat_log(path_);
  if (!st.exists) {
    // Absent (or not a regular file, which open_run_file names).
    struct stat any {};
    if (::lstat(path_.c_str(), &any) != 0 && errno == ENOENT) return core::ok();
    auto refused = open_run_file(path_, links_);
    if (!refused) return refused.error();
    return core::ok();
  }
  const bool replaced = (inode_ != 0 && st.inode != inode_) || st.size < offset_;
  if (replaced) {
    offset_ = 0;
    line_ = 0;
    reset_ = true;
    lines_known_ = true;
    near_end_.reset();
  }
  inode_ = st.inode;
  if (near_end_) {
    const uint64_t from = st.size > *near_end_ ? st.size - *near_end_ : 0;
    near_end_.reset();
    lines_known_ = from == 0;
    offset_ = from;
  }
  if (st.size == offset_) return core::ok();  // nothing new
  auto reader = LineReader::open(path_, offset_, line_, links_);
  if (!reader) {
    if (reader.error().os_error() == ENOENT) return core::ok();
    return reader.error();
  }
  reader_.emplace(std::move(*reader));
  poll_start_ = offset_;
  poll_end_ = st.size;
  return core::ok();
}

core::Result<std::optional<LineReader::Line>> LineFollower::next() {
  using Line = std::optional<LineReader::Line>;
  if (!reader_) {
    ZILK_TRY(start_poll());
    if (!reader_) return Line();
  }
  if (poll_bytes_ != 0 && offset_ - poll_start_ >= poll_bytes_) {
    reader_.reset();
    cut_short_ = true;
    return Line();
  }
  if (offset_ >= poll_end_) {  // the rest is the next poll's
    reader_.reset();
    return Line();
  }
  auto line = reader_->next();
  if (!line) {
    reader_.reset();
    return line.error();
  }
  if (!line->has_value() || !(*line)->terminated) {
    reader_.reset();  // the poll is over; a torn last line waits for its line feed
    return Line();
  }
  line_ = reader_->line_number();
  line_offset_ = reader_->line_offset();
  offset_ = reader_->line_end();
  return line;
}

bool RowFollower::take_reset() { return std::exchange(reset_, false); }

void RowFollower::look_at_history() {
  const fs::path meta = (lines_.path().has_parent_path() ? lines_.path().parent_path() : fs::path(".")) /
                        std::string(kRunMetaFile);
  const LogStat now = stat_log(meta);
  if (now.exists == meta_seen_.exists && now.mtime == meta_seen_.mtime && now.size == meta_seen_.size &&
      now.inode == meta_seen_.inode)
    return;
  meta_seen_ = now;
  history_ = run_history(lines_.path());
}

core::Result<const MetricRow*> RowFollower::next() {
  using Row = const MetricRow*;
  rewinds_to_.reset();
  for (;;) {
    if (!lines_.polling()) {
      // The file's size first, then its run's attempts: a continued attempt
      // is noted before its first row is written, so every row the poll
      // hands out is read knowing the attempt it belongs to.
      ZILK_TRY(lines_.start_poll());
      look_at_history();
    }
    auto line = lines_.next();
    if (lines_.take_reset()) {
      rewinds_ = RewindIndex();
      next_attempt_ = 0;
      last_step_.reset();
      skipped_ = SkippedLines();
      reset_ = true;
    }
    if (!line) return line.error();
    if (!line->has_value()) return Row(nullptr);
    auto row = read_row_line(json_, lines_.path(), (*line)->text, true, lines_.line_number(), convert_values_);
    if (!row) {
      skipped_.add(lines_.line_number(), row.error());
      continue;
    }
    if (*row == nullptr) continue;
    const uint64_t step = (*row)->step;
    const uint64_t at = lines_.line_offset();
    if (history_.inferred) {
      if (rewinds_.note(at, step)) rewinds_to_ = step;
    } else if (next_attempt_ < history_.attempts.size() && history_.attempts[next_attempt_].metrics_offset <= at) {
      // The first row of a continued attempt (of several, when some logged
      // no row).
      while (next_attempt_ < history_.attempts.size() && history_.attempts[next_attempt_].metrics_offset <= at)
        ++next_attempt_;
      rewinds_.add(at, step);
      rewinds_to_ = step;
    }
    last_step_ = step;
    return row;
  }
}

namespace {

// Lines in the writer's form of the events that carry or name metrics.
bool metric_event_line(std::string_view line) {
  constexpr std::string_view kPrefix = R"({"type":"METRIC)";
  return line.substr(0, kPrefix.size()) == kPrefix;
}

}  // namespace

core::Result<std::optional<core::Event>> read_event_line(core::JsonReader& json, std::string_view raw,
                                                        uint64_t line_number, const fs::path& file) {
  if (!core::is_valid_utf8(raw))
    return core::ZilkError::io_message("stream did not contain valid UTF-8 at line " + std::to_string(line_number))
        .with_path(file);
  const std::string_view text = trim_line(raw);
  if (text.empty()) return std::optional<core::Event>();
  const core::TextOrigin origin{line_number, static_cast<uint64_t>(text.data() - raw.data()) + 1};
  auto ev = json.read_event(text, core::EventReadOptions{.null_as_nan = true}, origin);
  if (!ev) return ev.error().with_path(file);
  return std::optional<core::Event>(std::move(*ev));
}

core::Result<const core::Event*> EventFollower::next() {
  using Ev = const core::Event*;
  for (;;) {
    auto line = lines_.next();
    if (!line) return line.error();
    if (!line->has_value()) return Ev(nullptr);
    const std::string_view raw = (*line)->text;
    if (skip_metrics_ && metric_event_line(raw)) continue;
    auto ev = read_event_line(json_, raw, lines_.line_number(), lines_.path());
    if (!ev) {
      skipped_.add(lines_.line_number(), ev.error());
      continue;
    }
    if (!*ev) continue;
    event_ = std::move(**ev);
    return &event_;
  }
}

}  // namespace zilk::store
