#include "store/sink.h"

#include <chrono>
#include <cstdio>
#include <deque>

#include "store/writer.h"

namespace zilk::store {

// What the writer thread hands back when it is joined.
struct JsonlSink::Shared {
  core::Status result;
  bool failed_fatally = false;
};

namespace {

constexpr int kFlushEvery = 64;
constexpr auto kIdleFlush = std::chrono::milliseconds(100);

core::Status write_record(JsonlWriter& w, const Record& r) {
  if (const auto* e = std::get_if<core::Event>(&r)) return w.write_event(*e);
  return w.write_metric(std::get<core::MetricRecord>(r));
}

core::Status writer_loop(JsonlWriter& w, core::Receiver<Record>& rx) {
  int since_flush = 0;
  std::deque<Record> batch;
  for (;;) {
    switch (rx.recv_all_for(kIdleFlush, batch)) {
      case core::RecvStatus::Value:
        // Everything queued is taken at once; records are written in order.
        for (; !batch.empty(); batch.pop_front()) {
          ZILK_TRY(write_record(w, batch.front()));
          if (++since_flush >= kFlushEvery) {
            ZILK_TRY(w.flush());
            since_flush = 0;
          }
        }
        break;
      case core::RecvStatus::Timeout:
        if (since_flush != 0) {
          ZILK_TRY(w.flush());
          since_flush = 0;
        }
        break;
      case core::RecvStatus::Closed:
        // Every sender is gone and the queue is drained.
        return w.flush();
    }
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
  std::thread thread;
  try {
    thread = std::thread([w = std::move(*writer), rx = std::move(rx), shared]() mutable {
      try {
        shared->result = writer_loop(w, rx);
      } catch (...) {
        shared->failed_fatally = true;
      }
      // Dropping the receiver here makes later sends report a gone writer.
    });
  } catch (const std::system_error&) {
    core::fatal("failed to spawn thread");
  }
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

void JsonlSink::write_event(core::Event e) {
  if (sender_) (void)sender_.try_send(Record(std::move(e)));
}

void JsonlSink::write_metric(core::MetricRecord r) {
  if (sender_) (void)sender_.try_send(Record(std::move(r)));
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
