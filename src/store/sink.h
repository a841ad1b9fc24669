// JsonlSink: the writer of a run's two logs, on a thread of its own.
//
// The producing thread (the engine worker, or the sidecar command's reader)
// hands events and metric rows to a bounded queue. write_event,
// write_metric, write_event_with_metric and write_batch never wait: when the
// queue is full, or the writer has failed, the record is dropped and
// counted. write_batch_waiting waits for room instead (the sidecar's reader,
// which holds its client back through the socket rather than drop what it
// sent). A writer thread owns events.jsonl and metrics.jsonl (opened for
// appending), writes one compact JSON line per record in queue order, and
// flushes once 64 or more records are written since the last flush (after
// writing all it took from the queue at once, and no sooner than 10 ms after
// the last flush), as soon as the oldest unflushed line is 100 ms old, and
// at the end.
//
// The events that end a run go through write_final_event, which waits for
// room instead of dropping, so a run that finished says so on disk; while
// its line cannot be written (a full disk, a file system gone), the writer
// keeps it and tries it again after each back-off, and once the queue is
// closed for as long as close() allows.
//
// After a failed write or flush (a full disk, a dead descriptor) the
// writer realigns its files (JsonlWriter::recover: whole lines only, a dead
// descriptor replaced by the file opened anew at its path), counts what
// they lost, and backs off: what arrives meanwhile is lost and counted
// (RetryPause), and then it tries again, until writing works once more.
// Losses are counted as records and as lines of each file (Losses): a
// record with a line in each file that reached neither counts once as a
// record and once in each file.
//
// Thread safety: one producer thread calls write_* / close / finish;
// dropped() and losses() may be read from any thread. Dropping an
// unfinished sink finishes it and reports a failure on standard error.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/types.h"
#include "store/batch_lines.h"
#include "store/writer.h"

namespace zilk::store {

// The pause after a failed write before the next try: kFirst, doubling up
// to kMost. The writer's own back-off, and the one of whatever else writes
// a run's end (its summary).
class RetryPause {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kMost{2000};
  std::chrono::milliseconds next() {
    const std::chrono::milliseconds now = pause_;
    pause_ = std::min(pause_ * 2, kMost);
    return now;
  }
  void reset() { pause_ = kFirst; }

 private:
  std::chrono::milliseconds pause_ = kFirst;
};

// An event together with the metric row derived from it: one record, so the
// two lines are kept or dropped together and a loss counts once.
struct EventWithRow {
  core::Event event;
  core::MetricRecord row;
};

// A metrics batch with its row laid out (the recorder's usual case): the
// same two lines as an EventWithRow of the batch and its row, carried
// without heap blocks. Its layout is one the sink keeps (add_layout). A
// FormattedBatch is the same with its numbers written by the producer; it is
// held by pointer, since its written numbers would more than double the size
// of every record in the queue.
// The event that ends a run, as write_final_event queues it.
struct FinalEvent {
  core::Event event;
};

using Record = std::variant<core::Event, core::MetricRecord, EventWithRow, LaidOutBatch,
                            std::unique_ptr<FormattedBatch>, FinalEvent>;

// The lines a record gives: one record, and a line of events.jsonl, of
// metrics.jsonl, or both.
Losses lines_of(const Record& r);

class JsonlSink {
 public:
  static constexpr size_t kDefaultCapacity = 8192;
  // write_batch wakes a writer that will come back by itself within a few
  // milliseconds only once this many records wait.
  static constexpr size_t kWakeAt = 1024;

  static core::Result<JsonlSink> spawn(const std::filesystem::path& run_dir);
  static core::Result<JsonlSink> spawn_with_capacity(const std::filesystem::path& run_dir,
                                                     size_t capacity);

  JsonlSink(JsonlSink&&) noexcept;
  JsonlSink& operator=(JsonlSink&&) = delete;
  JsonlSink(const JsonlSink&) = delete;
  ~JsonlSink();

  // Queue without waiting; a full queue or a failed writer drops the record
  // (counted in dropped()).
  void write_event(core::Event e);
  void write_metric(core::MetricRecord r);
  // An event and its metric row as one record: both lines or neither are
  // queued, and a loss of either line counts as one dropped record.
  void write_event_with_metric(core::Event e, core::MetricRecord r);
  // Records gathered by the producer, handed over in order under one lock
  // with at most one wake-up of the writer: as many as there is room for;
  // the rest (a suffix) is dropped, each counted once. Returns how many
  // were queued and leaves `records` empty (its storage kept for reuse).
  // A writer busy with a stream is not woken for fewer than kWakeAt
  // waiting records: it comes back for them within a few milliseconds.
  size_t write_batch(std::vector<Record>& records);
  // Like write_batch, but waits for room instead of dropping: only a writer
  // that is gone makes it drop (and count) records. `waited`, when given,
  // tells whether there was no room at first.
  size_t write_batch_waiting(std::vector<Record>& records, bool* waited = nullptr);
  // True when the writer has found nothing to write and waited since the
  // last call: it keeps up with the producer. Producer thread only.
  bool writer_waited();
  // Keeps a row layout for as long as the sink lives, so that laid-out
  // batches queued with it stay valid until written. Producer thread only.
  const RowLayout& add_layout(std::span<const core::MetricId> ids,
                                   std::span<const RowLayout::Entry> entries);
  size_t layouts() const;

  // What the producer and the writer thread share (defined with the writer).
  struct Shared;

  // Like write_event, but waits for room in the queue instead of dropping:
  // for the events that end a run, kept and tried again by the writer while
  // their line cannot be written. Only a writer that died fatally makes it
  // drop (and count) the event.
  void write_final_event(core::Event e);

  // Records not persisted so far: dropped on a full queue, discarded after
  // the writer failed, or taken by the writer but not (wholly) written, or
  // lost by a file that had taken them. Exact once finish() has returned.
  size_t dropped() const;
  // The same as records, and as lines of each file.
  Losses losses() const;

  // Closes the queue: the writer writes and flushes what is queued and
  // ends. A run's end whose line cannot be written yet is tried again,
  // with the writer's back-off, until `retry_until` (not at all by
  // default), and then counted lost. A second call does nothing.
  void close(std::chrono::steady_clock::time_point retry_until = {});
  // After close(): waits until the writer has written all it was given, or
  // all but a run's end that it is still trying to write (end_pending()).
  void wait_written();
  // Whether the writer is trying again to write a run's end after close()
  // (that end is not counted lost meanwhile).
  bool end_pending() const;
  // Closes the queue (as close() does, unless done), waits for the writer
  // to end, and returns its result: its last failure when it ended while
  // failing, else success (the losses are counted). A second call does
  // nothing.
  core::Status finish();

 private:
  JsonlSink(core::Sender<Record> sender, std::shared_ptr<Shared> shared, std::thread thread);
  void queue(Record r);
  core::Sender<Record> sender_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> thread_;
};

}  // namespace zilk::store
