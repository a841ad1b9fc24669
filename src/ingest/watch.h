// Following a run directory that is still being written: pollable tailers of
// metrics.jsonl and events.jsonl, and RunDirFeed, which puts both into one
// metric-id space for a dashboard.
//
// The logs are read by the store's followers (store/run_dir.h), under the
// one line policy: a poll reads what was appended since the last complete
// line handled (at most a bounded slice: a long backlog takes several
// polls); an incomplete last line is left for a later poll; a missing file
// yields nothing, one that shrank or was replaced is read again from its
// start; lines that do not read are skipped and counted. Here the rows and
// events become the events a dashboard folds. Tailers do no waiting and
// start no thread; each belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/decode.h"
#include "core/error.h"
#include "core/registry.h"
#include "core/run_view.h"
#include "core/types.h"
#include "store/run_dir.h"

namespace zilk::ingest {

using core::LabelList;

// A poll hands on at most about this much of a log: a long run's backlog
// takes several polls.
inline constexpr uint64_t kPollBytes = 16 << 20;

// Follows one metrics.jsonl. Metric names get ids in order of first
// appearance (names within one row in ascending byte order).
class JsonlTailer {
 public:
  explicit JsonlTailer(std::filesystem::path path);

  // Every row the file holds now, as the first poll: each metric's history
  // held as `limits` say (the rows a rewind superseded left out), and where
  // the last row stood. Its names are given by `labels`.
  core::Result<core::Backlog> read_backlog(const core::RunLimits& limits);
  // The events of the rows appended since the last poll: one MetricsBatch per
  // row, the first row of a continued attempt after a RunResumed. Names first met after the first poll are announced by a
  // MetricsRegistered event just before the first batch that carries them
  // (the first poll's names are given by `labels`).
  core::Result<std::vector<core::Event>> poll();
  // Every (id, name) the tailer knows, in id order.
  LabelList labels() const;
  // The id of `name`, registering it if new; a name registered after the
  // first poll is appended to `announce` as a MetricsRegistered event.
  core::MetricId intern(std::string_view name, std::vector<core::Event>& announce);
  // Whether any row was read so far.
  bool saw_rows() const { return saw_rows_; }
  // Lines that did not read, so far.
  const store::SkippedLines& skipped() const { return rows_.skipped(); }

 private:
  store::RowFollower rows_;
  core::MetricRegistry registry_;
  bool polled_ = false;
  bool saw_rows_ = false;
};

// Follows one events.jsonl; events are passed on as decoded.
class EventLogTailer {
 public:
  explicit EventLogTailer(std::filesystem::path path);
  // At most about `max_bytes` of the log a call (the rest comes next time).
  core::Result<std::vector<core::Event>> poll(uint64_t max_bytes = kPollBytes);
  // Metric events are passed over unread from now on.
  void skip_metric_events() { events_.skip_metric_events(); }
  const store::SkippedLines& skipped() const { return events_.skipped(); }

 private:
  store::EventFollower events_;
};

// Both logs of one run, as one stream of events whose metric ids are the
// metrics tailer's.
//
// A run recorded by either recorder (the in-process engine or the sidecar)
// writes every metric value twice: by id in events.jsonl and by name in
// metrics.jsonl. Such a run is recognised by its run.meta, which both write
// before the first event line; its metric events (Metric, MetricsBatch,
// MetricsRegistered) are then left out of the event log's output, the
// metrics file supplying the values. Other runs (sidecar runs of older
// versions wrote events.jsonl only) have their metric events translated: ids are
// resolved through the log's own MetricsRegistered events and re-interned by
// name, so a metric keeps one id whichever file it came from. A value whose
// id the log never named is shown under the name "m<id>".
class RunDirFeed {
 public:
  // `path`: a run directory or a metrics file; the event log is events.jsonl
  // beside the metrics file (none when the metrics path has no parent).
  explicit RunDirFeed(const std::filesystem::path& path);

  // The run as its files hold it now (the first poll of both logs): the
  // metrics file's rows as JsonlTailer::read_backlog gives them, the event
  // log's events as poll_events does.
  core::Result<core::Backlog> read_backlog(const core::RunLimits& limits);
  core::Result<std::vector<core::Event>> poll_metrics() { return metrics_.poll(); }
  // The event log's new events, metric events filtered or translated as
  // above. A read error is returned as is.
  core::Result<std::vector<core::Event>> poll_events(uint64_t max_bytes = kPollBytes);
  LabelList labels() const { return metrics_.labels(); }
  // The id of `name` in the feed's id space (see JsonlTailer::intern).
  core::MetricId intern(std::string_view name, std::vector<core::Event>& announce) {
    return metrics_.intern(name, announce);
  }
  bool has_event_log() const { return events_.has_value(); }
  // Lines of the metrics file that did not read, so far.
  const store::SkippedLines& skipped_rows() const { return metrics_.skipped(); }

 private:
  bool engine_recorded();
  void translate(core::Event& ev, std::vector<core::Event>& out);

  JsonlTailer metrics_;
  std::optional<EventLogTailer> events_;
  std::filesystem::path run_meta_;
  bool engine_recorded_ = false;
  std::unordered_map<uint16_t, core::MetricId> log_ids_;  // log id -> our id
};

}  // namespace zilk::ingest
