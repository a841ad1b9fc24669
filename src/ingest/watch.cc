#include "ingest/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/utf8.h"
#include "store/fileio.h"
#include "store/run_dir.h"

namespace zilk::ingest {

JsonlTailer::JsonlTailer(std::filesystem::path path) : rows_(std::move(path), store::Links::Follow) {}

core::MetricId JsonlTailer::intern(std::string_view name, std::vector<core::Event>& announce) {
  const size_t before = registry_.size();
  const core::MetricId id = registry_.register_metric(name);
  if (polled_ && registry_.size() != before)
    announce.emplace_back(core::MetricsRegistered{registry_.entries_from(before)});
  return id;
}

core::Result<core::Backlog> JsonlTailer::read_backlog(const core::RunLimits& limits) {
  core::Backlog backlog;
  std::vector<uint32_t> slot;  // by metric id: its place in backlog.metrics
  // The ids of the last row's names, found again only for a row with other
  // names (see MetricRow::names_id).
  std::vector<core::MetricId> ids;
  uint64_t ids_of = 0;
  const auto add = [&](const core::MetricRow& row) {
    if (row.names_id == 0 || row.names_id != ids_of) {
      ids.clear();
      for (const auto& [name, v] : row.values) ids.push_back(registry_.register_metric(name));
      ids_of = row.names_id;
    }
    for (size_t i = 0; i < row.values.size(); ++i) {
      const uint16_t id = ids[i].value;
      if (slot.size() <= id) slot.resize(size_t{id} + 1, UINT32_MAX);
      if (slot[id] == UINT32_MAX) {
        slot[id] = static_cast<uint32_t>(backlog.metrics.size());
        backlog.metrics.push_back(
            {ids[i], core::ThinSeries(limits.whole_points, limits.columns, limits.newest_points)});
      }
      backlog.metrics[slot[id]].history.add(row.step, row.values[i].second);
    }
    if (!backlog.step || row.step > *backlog.step) backlog.step = row.step;
    backlog.epoch = row.epoch;
    backlog.phase = row.phase;
    if (row.time && !store::machine_row(row)) backlog.clock.add(row.step, *row.time);
  };
  // Rows go straight into the histories until one rewinds: then what the
  // file shows is read again, the rewound rows left out.
  bool rewound = false;
  for (;;) {
    auto read = rows_.next();
    if (!read) return read.error();
    if (*read == nullptr) break;
    saw_rows_ = true;
    if (rows_.rewinds_to()) rewound = true;
    if (!rewound) add(**read);
  }
  if (rewound) {
    backlog = core::Backlog();
    slot.clear();
    ids_of = 0;
    const store::RewindScan scan = rows_.scan();  // outlives the reader
    auto shown = store::ShownRowReader::open(rows_.path(), scan);
    if (!shown) return shown.error();
    shown->skip_bad_lines();
    for (;;) {
      auto row = shown->next();
      if (!row) return row.error();
      if (*row == nullptr) break;
      add(**row);
    }
  }
  polled_ = true;
  return backlog;
}

core::Result<std::vector<core::Event>> JsonlTailer::poll() {
  std::vector<core::Event> out;
  rows_.limit_poll(kPollBytes);
  for (;;) {
    auto read = rows_.next();
    if (!read) {
      if (out.empty()) return read.error();
      break;  // what was read goes on; the error is met again next poll
    }
    if (*read == nullptr) break;
    const core::MetricRow& row = **read;
    saw_rows_ = true;
    // A continued attempt's first row: the history goes on from its step.
    if (const auto to = rows_.rewinds_to()) out.emplace_back(core::RunResumed{*to});
    core::MetricsBatch batch;
    batch.step = row.step;
    batch.epoch = row.epoch;
    batch.phase = row.phase;
    batch.values.reserve(row.values.size());
    const size_t known = registry_.size();
    for (const auto& [name, v] : row.values) batch.values.emplace_back(registry_.register_metric(name), v);
    // The row's new names in one announcement, ahead of the row itself.
    if (polled_ && registry_.size() != known) out.emplace_back(core::MetricsRegistered{registry_.entries_from(known)});
    core::Event event(std::move(batch));
    // The training's rows bring their recorded time; a machine sample's
    // would place the last training step at a later time.
    if (!store::machine_row(row)) event.set_time(row.time);
    out.push_back(std::move(event));
  }
  polled_ = true;
  return out;
}

LabelList JsonlTailer::labels() const { return registry_.entries_from(0); }

EventLogTailer::EventLogTailer(std::filesystem::path path) : events_(std::move(path), store::Links::Follow) {}

core::Result<std::vector<core::Event>> EventLogTailer::poll(uint64_t max_bytes) {
  std::vector<core::Event> out;
  events_.limit_poll(max_bytes == UINT64_MAX ? 0 : max_bytes);
  for (;;) {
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
  if (std::filesystem::is_directory(path, ec)) return path / store::kMetricsFile;
  return path;
}

}  // namespace

RunDirFeed::RunDirFeed(const std::filesystem::path& path) : metrics_(metrics_file_of(path)) {
  const std::filesystem::path metrics = metrics_file_of(path);
  if (metrics.has_parent_path()) {
    events_.emplace(metrics.parent_path() / store::kEventsFile);
    run_meta_ = metrics.parent_path() / store::kRunMetaFile;
  } else {
    run_meta_ = store::kRunMetaFile;
  }
  // A recorder's run holds its values in the metrics file too: the event
  // log's many metric lines need not be read at all.
  if (events_ && engine_recorded()) events_->skip_metric_events();
}

core::Result<core::Backlog> RunDirFeed::read_backlog(const core::RunLimits& limits) {
  auto backlog = metrics_.read_backlog(limits);
  if (!backlog) return backlog.error();
  if (auto log = poll_events(UINT64_MAX)) backlog->events = std::move(*log);
  return backlog;
}

bool RunDirFeed::engine_recorded() {
  if (!engine_recorded_) {
    std::error_code ec;
    engine_recorded_ = std::filesystem::exists(run_meta_, ec) || metrics_.saw_rows();
  }
  return engine_recorded_;
}

core::Result<std::vector<core::Event>> RunDirFeed::poll_events(uint64_t max_bytes) {
  if (!events_) return std::vector<core::Event>{};
  auto polled = events_->poll(max_bytes);
  if (!polled) return polled.error();
  // Checked after reading: the engine writes run.meta before any event line,
  // so lines already read cannot predate it.
  const bool engine = engine_recorded();
  std::vector<core::Event> out;
  out.reserve(polled->size());
  for (core::Event& ev : *polled) {
    // The metrics file tells where a continued attempt's rows begin; the
    // event log's word for it would cut the history twice.
    if (ev.is<core::RunResumed>()) continue;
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
