#include "ingest/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/utf8.h"
#include "store/fileio.h"

namespace zilk::ingest {
namespace {

// Reads the complete lines appended after `offset` (adjusting it); nothing
// when the file is missing. The text returned ends with its last line feed.
core::Result<std::string> read_new_lines(const std::filesystem::path& path, uint64_t& offset) {
  auto opened = store::open_run_file(path);
  if (!opened) {
    if (opened.error().os_error() == ENOENT) return std::string();
    return opened.error();
  }
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::ZilkError::io_errno(errno).with_path(path);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t start = offset;
  if (size < start) start = 0;
  // What the file held when asked, and no more than one longest line at a
  // time; the rest is read by the next polls.
  const uint64_t want = std::min<uint64_t>(size - start, store::kMaxLineBytes);
  std::string data;
  data.reserve(static_cast<size_t>(want));
  char buf[65536];
  uint64_t pos = start;
  while (data.size() < want) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - data.size()));
    const ssize_t n = ::pread(fd, buf, ask, static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::ZilkError::io_errno(errno).with_path(path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    pos += static_cast<uint64_t>(n);
  }
  offset = start;
  const size_t last_lf = data.rfind('\n');
  if (last_lf == std::string::npos) {
    // A line longer than any record is skipped like any unreadable line.
    if (data.size() == store::kMaxLineBytes) offset += data.size();
    return std::string();
  }
  data.resize(last_lf + 1);
  offset += data.size();
  return data;
}

// Calls fn(line) for each non-blank, valid UTF-8 line of `text`, trimmed.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(i, end - i);
    i = end + 1;
    if (!core::is_valid_utf8(raw)) continue;
    const std::string_view line = core::trim_unicode_space(raw);
    if (line.empty()) continue;
    fn(line);
  }
}

}  // namespace

JsonlTailer::JsonlTailer(std::filesystem::path path) : path_(std::move(path)) {}

core::MetricId JsonlTailer::intern(std::string_view name, std::vector<core::Event>& announce) {
  const size_t before = registry_.size();
  const core::MetricId id = registry_.register_metric(name);
  if (polled_ && registry_.size() != before)
    announce.emplace_back(core::MetricsRegistered{registry_.entries_from(before)});
  return id;
}

core::Result<std::vector<core::Event>> JsonlTailer::poll() {
  auto text = read_new_lines(path_, offset_);
  if (!text) return text.error();
  std::vector<core::Event> out;
  for_each_line(*text, [&](std::string_view line) {
    // null reads as NaN, so a run whose loss went NaN shows it rather than
    // stalling.
    auto read = reader_.read_metric_row(line, core::MetricRowOptions{.null_as_nan = true, .lenient = true});
    if (!read) return;
    const core::MetricRow& row = **read;
    saw_rows_ = true;
    core::MetricsBatch batch;
    batch.step = row.step;
    batch.epoch = row.epoch;
    batch.phase = row.phase;
    batch.values.reserve(row.values.size());
    const size_t known = registry_.size();
    for (const auto& [name, v] : row.values)
      batch.values.emplace_back(registry_.register_metric(name), v);
    // The row's new names in one announcement, ahead of the row itself.
    if (polled_ && registry_.size() != known)
      out.emplace_back(core::MetricsRegistered{registry_.entries_from(known)});
    out.emplace_back(std::move(batch));
  });
  polled_ = true;
  return out;
}

LabelList JsonlTailer::labels() const { return registry_.entries_from(0); }

EventLogTailer::EventLogTailer(std::filesystem::path path) : path_(std::move(path)) {}

core::Result<std::vector<core::Event>> EventLogTailer::poll() {
  auto text = read_new_lines(path_, offset_);
  if (!text) return text.error();
  std::vector<core::Event> out;
  for_each_line(*text, [&](std::string_view line) {
    auto ev = reader_.read_event(line, core::EventReadOptions{.null_as_nan = true});
    if (ev) out.push_back(std::move(*ev));
  });
  return out;
}

namespace {

std::filesystem::path metrics_file_of(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return path / "metrics.jsonl";
  return path;
}

}  // namespace

RunDirFeed::RunDirFeed(const std::filesystem::path& path) : metrics_(metrics_file_of(path)) {
  const std::filesystem::path metrics = metrics_file_of(path);
  if (metrics.has_parent_path()) {
    events_.emplace(metrics.parent_path() / "events.jsonl");
    run_meta_ = metrics.parent_path() / "run.meta";
  } else {
    run_meta_ = "run.meta";
  }
}

bool RunDirFeed::engine_recorded() {
  if (!engine_recorded_) {
    std::error_code ec;
    engine_recorded_ = std::filesystem::exists(run_meta_, ec) || metrics_.saw_rows();
  }
  return engine_recorded_;
}

core::Result<std::vector<core::Event>> RunDirFeed::poll_events() {
  if (!events_) return std::vector<core::Event>{};
  auto polled = events_->poll();
  if (!polled) return polled.error();
  // Checked after reading: the engine writes run.meta before any event line,
  // so lines already read cannot predate it.
  const bool engine = engine_recorded();
  std::vector<core::Event> out;
  out.reserve(polled->size());
  for (core::Event& ev : *polled) {
    if (!ev.carries_metrics() && !ev.is<core::MetricsRegistered>()) {
      out.push_back(std::move(ev));
    } else if (!engine) {
      translate(ev, out);
    }
  }
  return out;
}

void RunDirFeed::translate(core::Event& ev, std::vector<core::Event>& out) {
  auto ours = [&](core::MetricId log_id) {
    auto it = log_ids_.find(log_id.value);
    if (it != log_ids_.end()) return it->second;
    return metrics_.intern("m" + std::to_string(log_id.value), out);
  };
  if (auto* reg = ev.get_if<core::MetricsRegistered>()) {
    // Announced once, below, with every name of the event (known or new).
    std::vector<core::Event> announced;
    core::MetricsRegistered named;
    for (const auto& [log_id, name] : reg->names) {
      const core::MetricId id = metrics_.intern(name, announced);
      log_ids_[log_id.value] = id;
      named.names.emplace_back(id, name);
    }
    out.emplace_back(std::move(named));
  } else if (auto* m = ev.get_if<core::Metric>()) {
    m->id = ours(m->id);
    out.push_back(std::move(ev));
  } else if (auto* b = ev.get_if<core::MetricsBatch>()) {
    for (auto& [id, v] : b->values) id = ours(id);
    out.push_back(std::move(ev));
  }
}

}  // namespace zilk::ingest
