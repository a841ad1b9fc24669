#include "ingest/live.h"

#include <chrono>
#include <iterator>
#include <utility>
#include <variant>

#include "core/thread.h"
#include "ingest/socket.h"

namespace zilk::ingest {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 200ms;
// The tailer sleeps in slices this long so that a stop is seen promptly.
constexpr auto kStopCheck = 20ms;
// A first poll that returned this many rows may have stopped at its read
// limit: the backlog goes on.
constexpr size_t kBacklogPollRows = 1024;

void offer_all(core::Sender<core::Event>& tx, std::vector<core::Event>& events) {
  for (core::Event& ev : events) (void)tx.try_send(std::move(ev));
}

void tail_loop(RunDirFeed feed, core::Sender<core::Event> tx,
               std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto metrics = feed.poll_metrics();
    auto log = feed.poll_events();
    if (metrics) offer_all(tx, *metrics);
    if (log) offer_all(tx, *log);
    const auto until = std::chrono::steady_clock::now() + kPollInterval;
    while (!stop->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(kStopCheck);
  }
}

}  // namespace

core::Result<core::Receiver<core::Event>> spawn_socket_reader(const std::filesystem::path& path) {
  auto stream = connect(path);
  if (!stream) return stream.error();
  auto [tx, rx] = core::make_channel<core::Event>(kLiveChannelCapacity);
  core::spawn_thread([fd = std::move(*stream), tx = std::move(tx)]() mutable {
    FrameReader reader(fd.get(), 8192);
    for (;;) {
      auto frame = read_frame(reader);
      if (!frame) break;
      auto* ev = std::get_if<core::Event>(&*frame);
      if (!ev) break;
      (void)tx.try_send(std::move(*ev));
    }
  }).detach();
  return std::move(rx);
}

core::Result<RunDirTailer> spawn_run_dir_tailer(const std::filesystem::path& path) {
  RunDirFeed feed(path);
  auto metrics = feed.poll_metrics();
  if (!metrics) return metrics.error();
  // A poll reads a bounded slice of the file: a long run's backlog takes
  // several, and all of it belongs in the preface, not in the channel
  // (which would drop most of it). The last, short polls' rows are the
  // live tail.
  for (size_t got = metrics->size(); got >= kBacklogPollRows;) {
    auto more = feed.poll_metrics();
    if (!more) return more.error();
    got = more->size();
    std::move(more->begin(), more->end(), std::back_inserter(*metrics));
  }
  LabelList labels = feed.labels();
  auto log = feed.poll_events();
  auto [tx, rx] = core::make_channel<core::Event>(kLiveChannelCapacity);
  std::vector<core::Event> preface = std::move(*metrics);
  if (log) std::move(log->begin(), log->end(), std::back_inserter(preface));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread = core::spawn_thread(
      [feed = std::move(feed), tx = std::move(tx), stop]() mutable {
        tail_loop(std::move(feed), std::move(tx), std::move(stop));
      });
  return RunDirTailer{std::move(rx), std::move(labels), std::move(preface), std::move(stop), std::move(thread)};
}

}  // namespace zilk::ingest
