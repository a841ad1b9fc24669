#include "store/listing_cache.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "core/decode.h"
#include "core/json_writer.h"
#include "core/types.h"
#include "store/fileio.h"

namespace zilk::store {
namespace fs = std::filesystem;

namespace {

// Written into the file: a memory of another layout is none.
constexpr uint64_t kVersion = 4;
// A memory larger than this (about 2 million runs) is not read.
constexpr size_t kMaxCacheBytes = 512u << 20;

fs::path cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "zilk";
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".cache" / "zilk";
  return {};
}

std::string text_of(const core::JsonValue* v) { return v && v->is_string() ? v->as_string() : std::string(); }
uint64_t uint_of(const core::JsonValue* v) { return v && v->is_uint() ? v->as_uint() : 0; }
double number_of(const core::JsonValue* v) {
  if (!v) return 0;
  if (v->is_double()) return v->as_double();
  if (v->is_uint()) return static_cast<double>(v->as_uint());
  if (v->is_int()) return static_cast<double>(v->as_int());
  return 0;
}

}  // namespace

std::optional<DirStamp> dir_stamp(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
}

ListingCache ListingCache::load(const fs::path& log_dir) {
  ListingCache cache;
  const fs::path dir = cache_dir();
  std::error_code ec;
  const fs::path absolute = fs::absolute(log_dir, ec).lexically_normal();
  if (dir.empty() || ec) return cache;
  cache.log_dir_ = absolute.native();
  char name[32];
  std::snprintf(name, sizeof name, "runs-%016zx.jsonl", std::hash<std::string>()(cache.log_dir_));
  cache.file_ = dir / name;

  auto text = read_file(cache.file_, kMaxCacheBytes, Links::NoFollow);
  if (!text) return cache;
  core::JsonReader json;
  size_t at = 0;
  bool header = true;
  for (size_t end; (end = text->find('\n', at)) != std::string::npos; at = end + 1) {
    auto line = json.read_value(std::string_view(*text).substr(at, end - at));
    if (!line || !line->is_object()) return cache;
    if (header) {
      // Another version, or another directory whose name hashed alike.
      if (uint_of(line->find("version")) != kVersion || text_of(line->find("log_dir")) != cache.log_dir_) return cache;
      header = false;
      continue;
    }
    Entry e;
    e.stamp = DirStamp{static_cast<int64_t>(uint_of(line->find("mtime_ns"))), uint_of(line->find("inode")),
                       uint_of(line->find("device"))};
    RunInfo& r = e.run;
    r.name = text_of(line->find("name"));
    r.project = text_of(line->find("project"));
    r.start_time_secs = number_of(line->find("start_time_secs"));
    r.steps = uint_of(line->find("steps"));
    r.duration_secs = number_of(line->find("duration_secs"));
    r.dropped = uint_of(line->find("dropped"));
    if (const auto* v = line->find("dropped_rows"); v && v->is_uint()) r.dropped_rows = v->as_uint();
    if (const auto* v = line->find("dropped_events"); v && v->is_uint()) r.dropped_events = v->as_uint();
    if (const auto* v = line->find("run_name"); v && v->is_string()) r.run_name = v->as_string();
    if (const auto* v = line->find("notes"); v && v->is_string()) r.notes = v->as_string();
    r.slurm_job_id = text_of(line->find("slurm_job_id"));
    r.slurm_array_task_id = text_of(line->find("slurm_array_task_id"));
    if (const auto* v = line->find("media")) r.media = MediaCounts::from_json(*v);
    if (const auto* tags = line->find("tags"); tags && tags->is_array())
      for (const auto& t : tags->as_array())
        if (t.is_string()) r.tags.push_back(t.as_string());
    const auto reason = core::from_wire_name<core::FinishReason>(text_of(line->find("reason")));
    if (!reason) continue;
    r.status = RunStatus{RunState::Finished, *reason};
    cache.found_.emplace(r.name, std::move(e));
  }
  return cache;
}

const RunInfo* ListingCache::find(const std::string& dir, const DirStamp& stamp) const {
  const auto it = found_.find(dir);
  if (it == found_.end() || !(it->second.stamp == stamp)) return nullptr;
  return &it->second.run;
}

void ListingCache::keep(const std::string& dir, const DirStamp& stamp, const RunInfo& run) {
  if (!file_.empty() && run.status.state == RunState::Finished) kept_[dir] = Entry{stamp, run};
}

void ListingCache::save() const {
  if (file_.empty()) return;
  std::string out;
  {
    core::JsonWriter w(out);
    w.begin_object().key("version").uint(kVersion).key("log_dir").string(log_dir_).end_object();
  }
  out += '\n';
  for (const auto& [dir, e] : kept_) {
    const RunInfo& r = e.run;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("name").string(dir);
    w.key("mtime_ns").uint(static_cast<uint64_t>(e.stamp.mtime_ns));
    w.key("inode").uint(e.stamp.inode);
    w.key("device").uint(e.stamp.device);
    w.key("project").string(r.project);
    w.key("start_time_secs").number(r.start_time_secs);
    w.key("reason").string(r.status.text());
    w.key("steps").uint(r.steps.value_or(0));
    w.key("duration_secs").number(r.duration_secs.value_or(0));
    w.key("dropped").uint(r.dropped.value_or(0));
    if (r.dropped_rows) w.key("dropped_rows").uint(*r.dropped_rows);
    if (r.dropped_events) w.key("dropped_events").uint(*r.dropped_events);
    if (r.run_name) w.key("run_name").string(*r.run_name);
    if (r.notes) w.key("notes").string(*r.notes);
    if (!r.slurm_job_id.empty()) w.key("slurm_job_id").string(r.slurm_job_id);
    if (!r.slurm_array_task_id.empty()) w.key("slurm_array_task_id").string(r.slurm_array_task_id);
    if (r.media) {
      w.key("media").begin_object();
      w.key("distributions").uint(r.media->distributions).key("texts").uint(r.media->texts);
      w.key("images").uint(r.media->images).key("bytes").uint(r.media->bytes).key("dropped").uint(r.media->dropped);
      w.end_object();
    }
    if (!r.tags.empty()) {
      w.key("tags").begin_array();
      for (const std::string& t : r.tags) w.string(t);
      w.end_array();
    }
    w.end_object();
    out += '\n';
  }
  // The cache's own directory is the user's alone, never through a link.
  std::error_code ec;
  fs::create_directories(file_.parent_path().parent_path(), ec);
  if (!make_private_dir(file_.parent_path())) return;
  (void)replace_file(file_, out, Links::NoFollow);
}

}  // namespace zilk::store
