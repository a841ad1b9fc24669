// JsonlSink: the non-blocking writer of a run's two logs.
//
// The producing thread (the engine worker, or the sidecar command's reader)
// hands events and metric rows to a bounded queue and never waits: when the
// queue is full, or the writer has failed, the record is dropped. A writer
// thread owns events.jsonl and metrics.jsonl (opened for appending), writes
// one compact JSON line per record in queue order, and flushes after every
// 64 records, after 100 ms without records, and at the end.
//
// Thread safety: one producer thread calls write_event / write_metric /
// finish. Dropping an unfinished sink finishes it and reports a failure on
// standard error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <thread>
#include <variant>

#include "core/channel.h"
#include "core/error.h"
#include "core/types.h"

namespace zilk::store {

using Record = std::variant<core::Event, core::MetricRecord>;

class JsonlSink {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  static core::Result<JsonlSink> spawn(const std::filesystem::path& run_dir);
  static core::Result<JsonlSink> spawn_with_capacity(const std::filesystem::path& run_dir,
                                                     size_t capacity);

  JsonlSink(JsonlSink&&) noexcept;
  JsonlSink& operator=(JsonlSink&&) = delete;
  JsonlSink(const JsonlSink&) = delete;
  ~JsonlSink();

  // Queue without waiting; a full queue or a failed writer drops the record.
  void write_event(core::Event e);
  void write_metric(core::MetricRecord r);

  // Closes the queue, waits until everything queued is written and flushed,
  // and returns the writer's result. A second call does nothing.
  core::Status finish();

 private:
  struct Shared;
  JsonlSink(core::Sender<Record> sender, std::shared_ptr<Shared> shared, std::thread thread);
  core::Sender<Record> sender_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> thread_;
};

}  // namespace zilk::store
