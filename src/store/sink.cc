#include "store/sink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/thread.h"
#include "core/warn.h"
#include "store/writer.h"

namespace zilk::store {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFlushEvery = 64;
// A writer kept busy by a fast stream flushes at most this often, so that
// its files take the lines in large writes (the kernel's cost per byte falls
// steeply with the size of the write), and a crash still loses at most this
// much of the stream.
constexpr Clock::duration kFlushGap = std::chrono::milliseconds(10);
// No line waits in memory longer than this before it is flushed.
constexpr Clock::duration kMaxLineAge = std::chrono::milliseconds(100);
// A writer that has just written comes back for more after this long by
// itself, so that a producer handing over records in small batches need not
// wake it each time (write_batch wakes it once kWakeAt records wait).
constexpr Clock::duration kPatience = std::chrono::milliseconds(4);

// A wait for records this long tells the producer the writer keeps up.
constexpr Clock::duration kIdle = std::chrono::microseconds(20);

enum Phase : int { kWriting, kRetryingEnd, kEnded };

int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// The writer thread's life: write; after a failure (a full disk, a file
// system gone) count what the files lost (JsonlWriter::recover), and then,
// backing off, count what arrives as lost, realign the files and try again,
// until writes succeed once more. A run's end is never counted lost while it
// may still be written: it is kept and tried again first after each
// back-off, and, once the queue is closed, until the producer's deadline.
// One warning when losses start and one when writing resumes, each naming
// the file. The result is the last failure when the sink ends while still
// failing, else success (the losses are counted).
class Writer {
 public:
  Writer(JsonlWriter& w, core::Receiver<Record>& rx, JsonlSink::Shared& shared) : w_(w), rx_(rx), shared_(shared) {}

  core::Status run();

 private:
  core::Status write_until_closed();
  core::Status write_record(const Record& r, uint64_t tag);
  void fail(const core::Status& st);
  bool back_off();
  core::Status write_end();
  void lose(const Losses& l);
  void lose(const Record& r) { lose(lines_of(r)); }
  // A record that will not be written: lost, but a run's end is kept.
  void let_go(Record& r);
  void resumed();
  Clock::time_point deadline() const;

  JsonlWriter& w_;
  core::Receiver<Record>& rx_;
  JsonlSink::Shared& shared_;
  // `batch_[taken_, end)` is what was received and not yet written.
  std::vector<Record> batch_;
  size_t taken_ = 0;
  uint64_t tag_ = 0;  // of the last record taken; tags are never reused
  bool closed_ = false;
  // The run's end: the last one written (until the writer ends: a file may
  // lose it even after taking it) and its tag; and one kept to be written.
  std::optional<core::Event> end_written_;
  uint64_t end_tag_ = 0;
  std::optional<core::Event> end_;
  RetryPause pause_;
  std::optional<core::ZilkError> failing_;  // while losing records
  std::string failing_path_;
  uint64_t lost_while_failing_ = 0;
  uint64_t persisted_at_failure_ = 0;
};

}  // namespace

// Shared by the producer and the writer thread. The thread writes `result`
// and `failed_fatally` before it ends; the owner reads them after join().
struct JsonlSink::Shared {
  std::atomic<size_t> dropped{0};  // records
  std::atomic<uint64_t> dropped_events{0}, dropped_rows{0};
  // Added by the producer, read through queued records by the writer;
  // freed with the last owner, after both are done with them.
  std::vector<std::unique_ptr<const RowLayout>> layouts;
  core::Status result;
  bool failed_fatally = false;
  std::atomic<bool> writer_gone{false};  // the writer thread takes nothing more
  // Set by the writer when it waited for records, cleared by the producer.
  std::atomic<bool> writer_waited{false};
  // Until when a run's end is tried again once the queue is closed (steady
  // clock ticks), set by the producer before it closes the queue.
  std::atomic<int64_t> retry_until{0};
  // Phase: the writer writes; it tries again to write a run's end after the
  // queue closed; it has ended. Waited on by the producer.
  std::atomic<int> phase{kWriting};

  void lose(const Losses& l) {
    dropped.fetch_add(l.records, std::memory_order_relaxed);
    dropped_events.fetch_add(l.events, std::memory_order_relaxed);
    dropped_rows.fetch_add(l.rows, std::memory_order_relaxed);
  }
};

Losses lines_of(const Record& r) {
  if (std::holds_alternative<core::Event>(r) || std::holds_alternative<FinalEvent>(r)) return {1, 1, 0};
  if (std::holds_alternative<core::MetricRecord>(r)) return {1, 0, 1};
  return {1, 1, 1};
}

namespace {

core::Status Writer::write_record(const Record& r, uint64_t tag) {
  if (const auto* e = std::get_if<core::Event>(&r)) return w_.write_event(*e, tag);
  if (const auto* m = std::get_if<core::MetricRecord>(&r)) return w_.write_metric(*m, tag);
  if (const auto* b = std::get_if<LaidOutBatch>(&r)) return w_.write_laid_out(*b, tag);
  if (const auto* b = std::get_if<std::unique_ptr<FormattedBatch>>(&r)) return w_.write_formatted(**b, tag);
  if (const auto* end = std::get_if<FinalEvent>(&r)) {
    // Kept until the writer ends: the file may lose it even after taking it.
    end_written_ = end->event;
    end_tag_ = tag;
    return w_.write_event(end->event, tag);
  }
  const auto& pair = std::get<EventWithRow>(r);
  return w_.write_event_with_row(pair.event, pair.row, tag);
}

// Writes records in queue order until the queue is closed and empty, or a
// write or flush fails. Each record taken gets the next tag, so that a
// failure can tell which records did not reach their files. `waited` is set
// whenever the writer waits kIdle or longer for records.
core::Status Writer::write_until_closed() {
  int since_flush = 0;
  Clock::time_point oldest;  // when the oldest unflushed line was written
  Clock::time_point flushed = Clock::now();  // the last flush
  bool patient = false;      // records came at the last wake-up
  auto flush = [&] {
    core::Status st = w_.flush();
    flushed = Clock::now();
    since_flush = 0;
    if (st) resumed();
    return st;
  };
  std::atomic<bool>& waited = shared_.writer_waited;
  for (;;) {
    Clock::duration wait = kMaxLineAge;
    if (since_flush != 0) {
      const Clock::time_point now = Clock::now();
      Clock::time_point due = oldest + kMaxLineAge;
      if (since_flush >= kFlushEvery) due = std::min(due, flushed + kFlushGap);
      wait = std::max(Clock::duration::zero(), due - now);
    }
    if (patient) wait = std::min(wait, kPatience);
    // Written records are freed here, on the way back for more.
    batch_.clear();
    taken_ = 0;
    const Clock::time_point asked = Clock::now();
    const core::RecvStatus got = rx_.recv_all_for(wait, batch_, patient);
    if (got == core::RecvStatus::Closed) {
      closed_ = true;
      core::Status st = w_.flush();
      if (st) resumed();
      return st;
    }
    patient = got == core::RecvStatus::Value;
    const Clock::time_point received = Clock::now();
    if (received - asked >= kIdle && !waited.load(std::memory_order_relaxed))
      waited.store(true, std::memory_order_relaxed);
    if (got == core::RecvStatus::Value) {
      while (taken_ < batch_.size()) {
        if (since_flush == 0) oldest = received;
        core::Status st = write_record(batch_[taken_], ++tag_);
        // Out of the batch: from here on a loss of this record is counted
        // by its tag.
        ++taken_;
        ZILK_TRY(st);
        ++since_flush;
      }
    }
    // One flush for what was taken together, and none sooner than
    // kFlushGap after the last: a writer catching up on a stream passes its
    // lines to the files in few large writes.
    const Clock::time_point now = Clock::now();
    if (since_flush >= kFlushEvery ? now - flushed >= kFlushGap : since_flush != 0 && now - oldest >= kMaxLineAge)
      ZILK_TRY(flush());
  }
}

void Writer::lose(const Losses& l) {
  shared_.lose(l);
  if (failing_) lost_while_failing_ += l.records;
}

void Writer::let_go(Record& r) {
  if (auto* end = std::get_if<FinalEvent>(&r)) {
    end_ = std::move(end->event);
    return;
  }
  lose(r);
}

// Writing resumed: said once, when lines reach the files again.
void Writer::resumed() {
  if (!failing_ || w_.persisted() <= persisted_at_failure_) return;
  std::fprintf(stderr, "zilk: %s is being written again; %llu records were lost meanwhile\n",
               failing_path_.c_str(), static_cast<unsigned long long>(lost_while_failing_));
  failing_.reset();
  pause_.reset();
}

Clock::time_point Writer::deadline() const {
  return Clock::time_point(Clock::duration(shared_.retry_until.load(std::memory_order_acquire)));
}

// After a failed write or flush: the lines of the other file that can
// still be kept are, the files are realigned, and what did not reach them
// is counted (a run's end is kept instead).
void Writer::fail(const core::Status& st) {
  // The file that failed, before realigning the files tells of others.
  const std::string path = w_.failed_path().native();
  for (size_t i = taken_; i < batch_.size(); ++i) let_go(batch_[i]);
  batch_.clear();
  taken_ = 0;
  (void)w_.flush_both();
  bool end_lost = false;
  Losses lost = w_.recover(end_tag_, &end_lost);
  if (end_lost) {
    // Not lost while it can still be written: kept, and not counted.
    end_ = end_written_;
    lost.events -= 1;
  }
  if (!failing_) {
    failing_ = st.error();
    failing_path_ = path;
    lost_while_failing_ = 0;
    core::warn(st.error().to_string() + "; run records are being lost until it can be written again");
  }
  lose(lost);
  persisted_at_failure_ = w_.persisted();
}

// Waits out the back-off; what arrives meanwhile is let go. Returns whether
// the queue is closed (and empty).
bool Writer::back_off() {
  const Clock::time_point now = Clock::now();
  Clock::time_point until = now + pause_.next();
  if (closed_) {
    until = std::min(until, deadline());
    if (end_) {
      shared_.phase.store(kRetryingEnd, std::memory_order_release);
      shared_.phase.notify_all();
    }
    if (until > now) std::this_thread::sleep_until(until);
    return true;
  }
  for (Clock::time_point t = now; t < until; t = Clock::now()) {
    const core::RecvStatus got = rx_.recv_all_for(until - t, batch_);
    for (Record& r : batch_) let_go(r);
    batch_.clear();
    if (got == core::RecvStatus::Closed) {
      closed_ = true;
      break;
    }
  }
  return closed_;
}

// The run's end kept, alone, and flushed.
core::Status Writer::write_end() {
  end_written_ = end_;
  end_tag_ = ++tag_;
  core::Status st = w_.write_event(*end_, end_tag_);
  if (st) st = w_.flush();
  if (!st) return st;
  end_.reset();
  resumed();
  return st;
}

core::Status Writer::run() {
  core::Status st = write_until_closed();
  for (;;) {
    if (st) return st;
    fail(st);
    // Closed, with no run's end to try again: nothing more to write.
    if (closed_ && !end_) return st;
    const bool closed = back_off();
    if (closed && (!end_ || Clock::now() >= deadline())) {
      if (end_) lose(Losses{1, 1, 0});
      return st;
    }
    // The files realigned (a dead descriptor replaced, what they lost
    // counted), the kept end first, then what comes.
    Losses lost;
    bool end_lost = false;
    const core::Status revived = w_.revive(lost, end_tag_, &end_lost);
    if (end_lost) {
      end_ = end_written_;
      lost.events -= 1;
    }
    lose(lost);
    persisted_at_failure_ = std::min(persisted_at_failure_, w_.persisted());
    if (!revived) {
      st = revived;
      continue;
    }
    if (end_) {
      st = write_end();
      if (!st || closed) continue;
    }
    st = closed ? core::ok() : write_until_closed();
  }
}

}  // namespace

core::Result<JsonlSink> JsonlSink::spawn(const std::filesystem::path& run_dir) {
  return spawn_with_capacity(run_dir, kDefaultCapacity);
}

core::Result<JsonlSink> JsonlSink::spawn_with_capacity(const std::filesystem::path& run_dir,
                                                       size_t capacity) {
  auto writer = JsonlWriter::create(run_dir);
  if (!writer) return writer.error();
  auto [tx, rx] = core::make_channel<Record>(capacity);
  auto shared = std::make_shared<Shared>();
  std::thread thread = core::spawn_thread([w = std::move(*writer), rx = std::move(rx), shared]() mutable {
    try {
      shared->result = Writer(w, rx, *shared).run();
    } catch (...) {
      shared->failed_fatally = true;
    }
    shared->writer_gone.store(true, std::memory_order_release);
    shared->phase.store(kEnded, std::memory_order_release);
    shared->phase.notify_all();
    // Dropping the receiver here makes later sends report a gone writer.
  });
  return JsonlSink(std::move(tx), std::move(shared), std::move(thread));
}

JsonlSink::JsonlSink(core::Sender<Record> sender, std::shared_ptr<Shared> shared,
                     std::thread thread)
    : sender_(std::move(sender)), shared_(std::move(shared)), thread_(std::move(thread)) {}

JsonlSink::JsonlSink(JsonlSink&& o) noexcept
    : sender_(std::move(o.sender_)), shared_(std::move(o.shared_)), thread_(std::move(o.thread_)) {
  o.thread_.reset();
}

JsonlSink::~JsonlSink() {
  if (!thread_) return;
  auto st = finish();
  if (!st) std::fprintf(stderr, "zilk: failed to flush run logs on shutdown: %s\n", st.error().to_string().c_str());
}

void JsonlSink::queue(Record r) {
  const Losses lines = lines_of(r);
  if (!sender_ || sender_.try_send(std::move(r)) != core::SendResult::Sent) shared_->lose(lines);
}

void JsonlSink::write_event(core::Event e) { queue(Record(std::move(e))); }

void JsonlSink::write_metric(core::MetricRecord r) { queue(Record(std::move(r))); }

void JsonlSink::write_event_with_metric(core::Event e, core::MetricRecord r) {
  queue(Record(EventWithRow{std::move(e), std::move(r)}));
}

size_t JsonlSink::write_batch(std::vector<Record>& records) {
  const size_t total = records.size();
  const size_t queued = sender_ ? sender_.try_send_some(records, kWakeAt) : 0;
  // What was not queued is left as it was.
  for (size_t i = queued; i < total; ++i) shared_->lose(lines_of(records[i]));
  records.clear();
  return queued;
}

size_t JsonlSink::write_batch_waiting(std::vector<Record>& records, bool* waited) {
  // The writer takes the whole queue at once, so room comes back within one
  // batch's writing time; poll for it rather than wake the producer.
  auto pause = std::chrono::microseconds(20);
  const size_t total = records.size();
  size_t sent = 0;
  while (sender_ && sent < total) {
    // Whole, the records may go over without being moved one by one.
    const size_t queued = sent == 0 ? sender_.try_send_some(records, kWakeAt)
                                    : sender_.try_send_some(std::span<Record>(records).subspan(sent), kWakeAt);
    sent += queued;
    if (sent == total) break;
    if (queued != 0) {
      pause = std::chrono::microseconds(20);
      continue;
    }
    if (shared_->writer_gone.load(std::memory_order_acquire)) break;
    if (waited) *waited = true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
  for (size_t i = sent; i < total; ++i) shared_->lose(lines_of(records[i]));
  records.clear();
  return sent;
}

void JsonlSink::write_final_event(core::Event e) {
  Record r(FinalEvent{std::move(e)});
  // The writer takes the whole queue at once, so room comes back within one
  // batch's writing time; poll for it rather than wake the producer.
  auto pause = std::chrono::microseconds(20);
  while (sender_) {
    switch (sender_.try_send(std::move(r))) {
      case core::SendResult::Sent:
        return;
      case core::SendResult::Full:
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
        continue;
      case core::SendResult::Disconnected:
        shared_->lose(Losses{1, 1, 0});
        return;
    }
  }
  shared_->lose(Losses{1, 1, 0});  // already closed
}

const RowLayout& JsonlSink::add_layout(std::span<const core::MetricId> ids,
                                             std::span<const RowLayout::Entry> entries) {
  return *shared_->layouts.emplace_back(std::make_unique<const RowLayout>(ids, entries));
}

size_t JsonlSink::layouts() const { return shared_->layouts.size(); }

bool JsonlSink::writer_waited() {
  return shared_->writer_waited.load(std::memory_order_relaxed) &&
         shared_->writer_waited.exchange(false, std::memory_order_relaxed);
}

size_t JsonlSink::dropped() const {
  return shared_ ? shared_->dropped.load(std::memory_order_relaxed) : 0;
}

Losses JsonlSink::losses() const {
  if (!shared_) return {};
  return Losses{shared_->dropped.load(std::memory_order_relaxed),
                shared_->dropped_events.load(std::memory_order_relaxed),
                shared_->dropped_rows.load(std::memory_order_relaxed)};
}

void JsonlSink::close(std::chrono::steady_clock::time_point retry_until) {
  if (!sender_) return;
  shared_->retry_until.store(ticks(retry_until), std::memory_order_release);
  sender_.reset();
}

void JsonlSink::wait_written() {
  if (!thread_) return;
  shared_->phase.wait(kWriting, std::memory_order_acquire);
}

bool JsonlSink::end_pending() const {
  return thread_ && shared_->phase.load(std::memory_order_acquire) == kRetryingEnd;
}

core::Status JsonlSink::finish() {
  close();
  if (!thread_) return core::ok();
  thread_->join();
  thread_.reset();
  if (shared_->failed_fatally) core::fatal("jsonl writer thread panicked");
  return shared_->result;
}

}  // namespace zilk::store
