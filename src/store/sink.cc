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

// Shared by the producer and the writer thread. The thread writes `result`
// and `failed_fatally` before it ends; the owner reads them after join().
struct JsonlSink::Shared {
  std::atomic<size_t> dropped{0};
  // Added by the producer, read through queued records by the writer;
  // freed with the last owner, after both are done with them.
  std::vector<std::unique_ptr<const RowLayout>> layouts;
  core::Status result;
  bool failed_fatally = false;
  std::atomic<bool> writer_gone{false};  // the writer thread takes nothing more
  // Set by the writer when it waited for records, cleared by the producer.
  std::atomic<bool> writer_waited{false};
};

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

core::Status write_record(JsonlWriter& w, const Record& r, uint64_t tag) {
  if (const auto* e = std::get_if<core::Event>(&r)) return w.write_event(*e, tag);
  if (const auto* m = std::get_if<core::MetricRecord>(&r)) return w.write_metric(*m, tag);
  if (const auto* b = std::get_if<LaidOutBatch>(&r)) return w.write_laid_out(*b, tag);
  if (const auto* b = std::get_if<std::unique_ptr<FormattedBatch>>(&r)) return w.write_formatted(**b, tag);
  const auto& pair = std::get<EventWithRow>(r);
  ZILK_TRY(w.write_event(pair.event, tag));
  return w.write_metric(pair.row, tag);
}

// A wait for records this long tells the producer the writer keeps up.
constexpr Clock::duration kIdle = std::chrono::microseconds(20);

// Writes records in queue order until the queue is closed and empty, or a
// write or flush fails. Each record taken gets the next tag, so that a
// failure can tell which records did not reach their files.
// `batch[taken, end)` is what was received and not yet written. `waited` is
// set whenever the writer waits kIdle or longer for records.
template <class OnFlushed>
core::Status write_until_closed(JsonlWriter& w, core::Receiver<Record>& rx, std::vector<Record>& batch,
                                size_t& taken, std::atomic<bool>& waited, OnFlushed on_flushed) {
  uint64_t tag = 0;
  int since_flush = 0;
  Clock::time_point oldest;  // when the oldest unflushed line was written
  Clock::time_point flushed = Clock::now();  // the last flush
  bool patient = false;      // records came at the last wake-up
  auto flush = [&] {
    core::Status st = w.flush();
    flushed = Clock::now();
    since_flush = 0;
    if (st) on_flushed();
    return st;
  };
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
    batch.clear();
    taken = 0;
    const Clock::time_point asked = Clock::now();
    const core::RecvStatus got = rx.recv_all_for(wait, batch, patient);
    if (got == core::RecvStatus::Closed) return w.flush();
    patient = got == core::RecvStatus::Value;
    const Clock::time_point received = Clock::now();
    if (received - asked >= kIdle && !waited.load(std::memory_order_relaxed))
      waited.store(true, std::memory_order_relaxed);
    if (got == core::RecvStatus::Value) {
      while (taken < batch.size()) {
        if (since_flush == 0) oldest = received;
        core::Status st = write_record(w, batch[taken], ++tag);
        // Out of the batch: from here on a loss of this record is counted
        // by its tag.
        ++taken;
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

// After a failed write, how long the writer counts what arrives as lost
// before it tries to write again, doubling up to the most.
constexpr Clock::duration kFirstRetry = std::chrono::milliseconds(100);
constexpr Clock::duration kMostRetry = std::chrono::seconds(2);

// The writer thread's life: write; after a failure (a full disk) keep the
// lines of the other file that can still be kept, cut both files back to
// their last whole lines, count what is lost, and then, backing off, count
// what arrives as lost and try again, until writes succeed once more. One
// warning when losses start and one when writing resumes, each naming the
// file. The result is the last failure when the sink finishes while still
// failing, else success (the losses are counted).
core::Status writer_main(JsonlWriter& w, core::Receiver<Record>& rx, std::atomic<size_t>& dropped,
                         std::atomic<bool>& waited) {
  std::vector<Record> batch;
  size_t taken = 0;
  Clock::duration retry = kFirstRetry;
  std::optional<core::ZilkError> failing;  // while losing records
  std::string failing_path;
  uint64_t lost_while_failing = 0;
  uint64_t persisted_at_failure = 0;
  // Writing resumed: said once, when lines reach the files again.
  auto resumed = [&] {
    if (!failing || w.persisted() <= persisted_at_failure) return;
    std::fprintf(stderr, "zilk: %s is being written again; %llu records were lost meanwhile\n",
                 failing_path.c_str(), static_cast<unsigned long long>(lost_while_failing));
    failing.reset();
    retry = kFirstRetry;
  };
  for (;;) {
    core::Status st = write_until_closed(w, rx, batch, taken, waited, resumed);
    size_t lost = batch.size() - taken;
    batch.clear();
    if (st) {
      resumed();
      return st;
    }
    (void)w.flush_both();
    auto recovered = w.recover();
    if (!recovered) {
      // The files cannot even be cut back: give up writing, count the rest.
      lost += w.lost_records();
      while (rx.recv_all_for(std::chrono::seconds(1), batch) != core::RecvStatus::Closed) {
        lost += batch.size();
        batch.clear();
      }
      dropped.fetch_add(lost, std::memory_order_relaxed);
      return st;
    }
    lost += *recovered;
    if (!failing) {
      failing = st.error();
      failing_path = w.failed_path().native();
      lost_while_failing = 0;
      core::warn(st.error().to_string() + "; run records are being lost until it can be written again");
    }
    persisted_at_failure = w.persisted();
    dropped.fetch_add(lost, std::memory_order_relaxed);
    lost_while_failing += lost;
    // Back off: what arrives meanwhile is counted and let go.
    const Clock::time_point until = Clock::now() + retry;
    retry = std::min(retry * 2, kMostRetry);
    bool closed = false;
    for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
      const core::RecvStatus got = rx.recv_all_for(until - now, batch);
      dropped.fetch_add(batch.size(), std::memory_order_relaxed);
      lost_while_failing += batch.size();
      batch.clear();
      if (got == core::RecvStatus::Closed) {
        closed = true;
        break;
      }
    }
    if (closed) return st;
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
      shared->result = writer_main(w, rx, shared->dropped, shared->writer_waited);
    } catch (...) {
      shared->failed_fatally = true;
    }
    shared->writer_gone.store(true, std::memory_order_release);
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
  if (!sender_ || sender_.try_send(std::move(r)) != core::SendResult::Sent)
    shared_->dropped.fetch_add(1, std::memory_order_relaxed);
}

void JsonlSink::write_event(core::Event e) { queue(Record(std::move(e))); }

void JsonlSink::write_metric(core::MetricRecord r) { queue(Record(std::move(r))); }

void JsonlSink::write_event_with_metric(core::Event e, core::MetricRecord r) {
  queue(Record(EventWithRow{std::move(e), std::move(r)}));
}

size_t JsonlSink::write_batch(std::vector<Record>& records) {
  const size_t total = records.size();
  const size_t queued = sender_ ? sender_.try_send_some(records, kWakeAt) : 0;
  if (queued < total) shared_->dropped.fetch_add(total - queued, std::memory_order_relaxed);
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
  if (sent < total) shared_->dropped.fetch_add(total - sent, std::memory_order_relaxed);
  records.clear();
  return sent;
}

void JsonlSink::write_final_event(core::Event e) {
  Record r(std::move(e));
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
        shared_->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
  }
  shared_->dropped.fetch_add(1, std::memory_order_relaxed);  // already finished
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

core::Status JsonlSink::finish() {
  sender_.reset();
  if (!thread_) return core::ok();
  thread_->join();
  thread_.reset();
  if (shared_->failed_fatally) core::fatal("jsonl writer thread panicked");
  return shared_->result;
}

}  // namespace zilk::store
