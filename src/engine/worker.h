// The worker of a run: the one thread that takes events off the ring and
// drives the run's recorder (recorder.h) with them, which persists each,
// runs the anomaly detectors and writes the metadata files. What the
// recorder persists is published on the bus, and the processors' derived
// metrics follow each metric event there. The run handle (session.h) owns it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "core/error.h"
#include "core/registry.h"
#include "core/ring.h"
#include "engine/processor.h"
#include "engine/recorder.h"

namespace zilk::engine {

// How long an idle worker sleeps before looking at the ring again; also the
// pause of a caller waiting for the worker to make room.
inline constexpr std::chrono::microseconds kIdlePoll{200};

namespace detail {

// The run's registry, shared by the caller's thread and the worker. Every
// access holds `mu` for the whole operation (registering a name and reading
// what it added included); it is never held together with the bus lock.
//
// The worker registers the names of derived metrics in the same registry;
// `derived` marks their ids, which are published on the bus only and never
// announced into events.jsonl, whose announcements name user metrics only.
struct LockedRegistry {
  std::mutex mu;
  core::MetricRegistry registry;
  std::vector<bool> derived;  // by id; ids past its end are user metrics

  bool is_derived(core::MetricId id) const {
    return id.value < derived.size() && derived[id.value];
  }
  // The user names with ids `from` and up.
  std::vector<std::pair<core::MetricId, std::string>> user_entries_from(size_t from) const {
    std::vector<std::pair<core::MetricId, std::string>> names = registry.entries_from(from);
    std::erase_if(names, [&](const auto& e) { return is_derived(e.first); });
    return names;
  }
};

// The worker thread and the recorder it drives. The thread writes `failed`
// before it ends; the owner uses the recorder (to finish the run) and reads
// `failed` only after join().
struct WorkerThread {
  std::thread thread;
  std::unique_ptr<Recorder> recorder;
  bool failed = false;  // the worker ended by an escaped exception
  std::atomic<bool> ended{false};
};

}  // namespace detail

// Starts the worker thread. It hands ring events to `recorder` until
// RUN_FINISHED or `stop`, then drains what is still queued and hands it
// over; the owner finishes the recorder after join(). Fatal when the thread
// cannot be started.
std::unique_ptr<detail::WorkerThread> spawn_worker(std::unique_ptr<Recorder> recorder,
                                                   std::vector<std::unique_ptr<Processor>> processors,
                                                   core::EventConsumer consumer,
                                                   std::shared_ptr<core::EventBus> bus,
                                                   std::shared_ptr<detail::LockedRegistry> registry,
                                                   std::shared_ptr<std::atomic<bool>> stop);

}  // namespace zilk::engine
