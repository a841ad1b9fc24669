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

// A poll hands on at most about this much of a log: a long run's backlog
// takes several polls.
constexpr uint64_t kPollBytes = 16 << 20;

}  // namespace

JsonlTailer::JsonlTailer(std::filesystem::path path) : rows_(std::move(path), store::Links::Follow) {}

core::MetricId JsonlTailer::intern(std::string_view name, std::vector<core::Event>& announce) {
  const size_t before = registry_.size();
  const core::MetricId id = registry_.register_metric(name);
  if (polled_ && registry_.size() != before)
    announce.emplace_back(core::MetricsRegistered{registry_.entries_from(before)});
  return id;
}

core::Result<std::vector<core::Event>> JsonlTailer::poll() {
  std::vector<core::Event> out;
  const uint64_t from = rows_.offset();
  for (;;) {
    if (rows_.offset() - from >= kPollBytes) {
      rows_.end_poll();
      break;
    }
    auto read = rows_.next();
    if (!read) {
      if (out.empty()) return read.error();
      break;  // what was read goes on; the error is met again next poll
    }
    if (*read == nullptr) break;
    const core::MetricRow& row = **read;
    saw_rows_ = true;
    core::MetricsBatch batch;
    batch.step = row.step;
    batch.epoch = row.epoch;
    batch.phase = row.phase;
    batch.values.reserve(row.values.size());
    const size_t known = registry_.size();
    for (const auto& [name, v] : row.values) batch.values.emplace_back(registry_.register_metric(name), v);
    // The row's new names in one announcement, ahead of the row itself.
    if (polled_ && registry_.size() != known) out.emplace_back(core::MetricsRegistered{registry_.entries_from(known)});
    out.emplace_back(std::move(batch));
  }
  polled_ = true;
  return out;
}

LabelList JsonlTailer::labels() const { return registry_.entries_from(0); }

EventLogTailer::EventLogTailer(std::filesystem::path path) : events_(std::move(path), store::Links::Follow) {}

core::Result<std::vector<core::Event>> EventLogTailer::poll() {
  std::vector<core::Event> out;
  const uint64_t from = events_.offset();
  for (;;) {
    if (events_.offset() - from >= kPollBytes) {
      events_.end_poll();
      break;
    }
    auto ev = events_.next();
    if (!ev) {
      if (out.empty()) return ev.error();
      break;
    }
    if (*ev == nullptr) break;
    out.push_back(**ev);
  }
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
