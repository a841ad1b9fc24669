#include "engine/stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread.h"
#include "ingest/socket.h"
#include "store/meta.h"
#include "test_util.h"

namespace zilk::engine {
namespace stream_test {
namespace {

namespace fs = std::filesystem;
using core::Fd;
using core::FinishReason;
using zilk::testing::batch_msg;
using zilk::testing::finished_msg;
using zilk::testing::frame;
using zilk::testing::Mp;
using zilk::testing::read_lines;
using zilk::testing::read_text;
using zilk::testing::TempDir;

std::string registered_msg() {
  Mp m;
  m.map(2).str("type").str("METRICS_REGISTERED").str("data").map(1).str("names").array(2);
  m.array(2).uint(0).str("loss").array(2).uint(1).str("acc");
  return m.bytes();
}

// The announcement, then `batches` batches.
std::string run_of(uint64_t batches) {
  std::string bytes = frame(registered_msg());
  for (uint64_t s = 0; s < batches; ++s)
    bytes += frame(batch_msg(s, {{0, 1.0 / static_cast<double>(s + 1)}, {1, 0.5}}));
  return bytes;
}

void send_bytes(const Fd& fd, const std::string& bytes) {
  ASSERT_TRUE(core::write_all(fd.get(), bytes)) << "the driver stopped reading";
}

// A recorder set up as the engine command sets it up, on a real socket
// with the stop signals blocked and taken from a real signalfd.
class StreamRun {
 public:
  explicit StreamRun(size_t sink_capacity = store::JsonlSink::kDefaultCapacity,
                     std::optional<std::chrono::milliseconds> system_metrics = std::nullopt) {
    auto l = ingest::bind(tmp_ / "s.sock");
    EXPECT_TRUE(l) << l.error().to_string();
    if (l) listener_ = std::move(*l);
    EXPECT_EQ(::fcntl(listener_.get(), F_SETFL, O_NONBLOCK), 0);
    fs::create_directories(run_dir());
    RecorderOptions options;
    options.wait_for_room = true;
    options.system_metrics = system_metrics;
    auto r = Recorder::start(run_dir(), store::RunMetaFile{core::Uuid::random_v4(), "p", 1.0, "sidecar", {}},
                             std::nullopt, std::move(options), sink_capacity);
    EXPECT_TRUE(r) << r.error().to_string();
    if (r) recorder_ = std::move(*r);
  }
  fs::path run_dir() const { return tmp_ / "run"; }
  Fd connect() {
    auto c = ingest::connect(tmp_ / "s.sock");
    EXPECT_TRUE(c) << c.error().to_string();
    return c ? std::move(*c) : Fd();
  }
  StreamOutcome record(Fd supervisor = Fd()) {
    return record_stream(*recorder_, listener_, Fd(stops_.signalfd()), std::move(supervisor),
                         std::chrono::steady_clock::now());
  }

 private:
  TempDir tmp_;
  zilk::testing::StopSignals stops_;  // before the recorder's writer starts
  Fd listener_;
  std::unique_ptr<Recorder> recorder_;
};

// A supervisor's pipe with `line` in it; its read end.
Fd supervisor_saying(const std::string& line, Fd& write_end) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  write_end = Fd(fds[1]);
  EXPECT_EQ(::write(write_end.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  return Fd(fds[0]);
}

// How the stream ends is the outcome's and the summary's: its own end, its
// close, a broken frame, a stop signal and silence, the wrapper's word.
TEST(RecordStream, HowTheStreamEndsIsTheOutcome) {
  struct Case {
    const char* what;
    std::string sent;  // before the driver starts; empty: no connection
    bool stays_open;
    bool signal;  // a stop signal has come
    std::string supervisor;  // the wrapper's line, if any
    FinishReason reason;
    std::string read_error;
    uint64_t received;
    int stop_signal;
    std::optional<int> exit_status;
    FinishReason summary_reason;
    size_t rows;
    std::string ending;  // in summary.json
  };
  const Case cases[] = {
      {"a whole run", run_of(3) + frame(finished_msg(2.0)), false, false, "", FinishReason::Interrupted, "", 5, 0,
       std::nullopt, FinishReason::Completed, 3, ""},
      {"closed without its end", run_of(2), false, false, "", FinishReason::Interrupted, "", 3, 0, std::nullopt,
       FinishReason::Interrupted, 2, ""},
      {"a broken frame", run_of(1) + frame("\xc1"), false, false, "", FinishReason::Failed, "protocol error: ", 2, 0,
       std::nullopt, FinishReason::Failed, 1, ""},
      {"a cut frame", run_of(1) + frame(batch_msg(1, {{0, 1.0}})).substr(0, 9), false, false, "",
       FinishReason::Failed, "io error: ", 2, 0, std::nullopt, FinishReason::Failed, 1, ""},
      {"a stop signal, then silence", run_of(2), true, true, "", FinishReason::Interrupted, "", 3, SIGTERM,
       std::nullopt, FinishReason::Interrupted, 2, R"("signal": "SIGTERM")"},
      {"a stop signal before anyone connects", "", false, true, "", FinishReason::Interrupted, "", 0, SIGTERM,
       std::nullopt, FinishReason::Interrupted, 0, R"("signal": "SIGTERM")"},
      {"the command ended without connecting", "", false, false, "exit 3\n", FinishReason::Interrupted, "", 0, 0, 3,
       FinishReason::Failed, 0, R"("exit_status": 3)"},
      {"the command was killed after it closed", run_of(2), false, false, "signal 9\n", FinishReason::Interrupted, "",
       3, 0, 137, FinishReason::Failed, 2, R"("exit_status": 137)"},
      {"the command's own end has the last word", run_of(1) + frame(finished_msg(1.0)), false, false, "exit 1\n",
       FinishReason::Interrupted, "", 3, 0, 1, FinishReason::Completed, 1, R"("exit_status": 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamRun run;
    Fd client;
    if (!c.sent.empty()) {
      client = run.connect();
      send_bytes(client, c.sent);
      if (!c.stays_open) client = Fd();
    }
    if (c.signal) {
      ASSERT_EQ(::raise(SIGTERM), 0);
    }
    Fd wrapper;
    const StreamOutcome out = run.record(c.supervisor.empty() ? Fd() : supervisor_saying(c.supervisor, wrapper));
    EXPECT_EQ(out.reason, c.reason);
    if (c.read_error.empty()) {
      EXPECT_FALSE(out.read_error) << out.read_error->to_string();
    } else {
      ASSERT_TRUE(out.read_error);
      EXPECT_EQ(out.read_error->to_string().rfind(c.read_error, 0), 0u) << out.read_error->to_string();
    }
    EXPECT_EQ(out.stop_signal, c.stop_signal);
    EXPECT_EQ(out.exit_status, c.exit_status);
    EXPECT_TRUE(out.writer);
    EXPECT_TRUE(out.summary);
    EXPECT_FALSE(out.meta_error);
    EXPECT_EQ(out.received, c.received);
    EXPECT_EQ(out.dropped, 0u);

    EXPECT_EQ(read_lines(run.run_dir() / "metrics.jsonl").size(), c.rows);
    auto summary = store::read_summary(run.run_dir() / "summary.json");
    ASSERT_OK(summary);
    EXPECT_EQ(summary->reason, c.summary_reason);
    EXPECT_EQ(summary->steps, c.rows);
    EXPECT_EQ(summary->dropped, 0u);
    const std::string text = read_text(run.run_dir() / "summary.json");
    if (!c.ending.empty()) {
      EXPECT_NE(text.find(c.ending), std::string::npos) << text;
    }
    if (c.stop_signal == 0) {
      EXPECT_EQ(text.find("\"signal\""), std::string::npos) << text;
    }
    if (!c.exit_status) {
      EXPECT_EQ(text.find("\"exit_status\""), std::string::npos) << text;
    }
  }
}

// A client that writes faster than a writer with a tiny queue keeps up:
// the driver reads while the client writes, the full queue holds the
// reading back (the socket pushes back on the client), and nothing is lost.
TEST(RecordStream, AFloodIsHeldBackAndLosesNothing) {
  StreamRun run(/*sink_capacity=*/8);
  constexpr uint64_t kBatches = 50000;  // several socket buffers' worth
  const std::string bytes = run_of(kBatches) + frame(finished_msg(1.0));
  Fd client = run.connect();
  std::thread sender = core::spawn_thread([&] {
    send_bytes(client, bytes);
    client = Fd();
  });
  const StreamOutcome out = run.record();
  sender.join();
  EXPECT_FALSE(out.read_error);
  EXPECT_TRUE(out.writer);
  EXPECT_EQ(out.received, kBatches + 2);
  EXPECT_EQ(out.dropped, 0u);
  const auto rows = read_lines(run.run_dir() / "metrics.jsonl");
  ASSERT_EQ(rows.size(), kBatches);
  EXPECT_EQ(rows.back().rfind("{\"step\":" + std::to_string(kBatches - 1) + ",", 0), 0u) << rows.back();
  size_t events = 0;  // of the stream: the detectors' alerts aside
  for (const auto& line : read_lines(run.run_dir() / "events.jsonl"))
    events += line.find("\"type\":\"ALERT\"") == std::string::npos;
  EXPECT_EQ(events, kBatches + 2);
  auto summary = store::read_summary(run.run_dir() / "summary.json");
  ASSERT_OK(summary);
  EXPECT_EQ(summary->reason, FinishReason::Completed);
  EXPECT_EQ(summary->steps, kBatches);
}

// Between the stream's reads the driver hands what it read to the writer
// and does the recorder's time-driven work: while the client is quiet, its
// batches reach the files and the machine is sampled, the training
// process (the stream's peer, this process) included.
TEST(RecordStream, WhileTheClientIsQuietTheRecordsGoOn) {
  StreamRun run(store::JsonlSink::kDefaultCapacity, std::chrono::milliseconds(50));
  Fd client = run.connect();
  send_bytes(client, run_of(2));
  const fs::path metrics = run.run_dir() / "metrics.jsonl";
  bool seen = false;
  std::thread watcher = core::spawn_thread([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen && std::chrono::steady_clock::now() < until) {
      size_t batches = 0, tree_samples = 0;
      for (const auto& line : read_lines(metrics)) {
        batches += line.find("\"loss\"") != std::string::npos;
        tree_samples += line.find("\"sys/rss_bytes\"") != std::string::npos;
      }
      seen = batches == 2 && tree_samples >= 2;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client = Fd();  // the end of the stream, seen or not
  });
  const StreamOutcome out = run.record();
  watcher.join();
  EXPECT_TRUE(seen) << read_text(metrics);
  EXPECT_FALSE(out.read_error);
  EXPECT_EQ(out.received, 3u);
}

// The machine is sampled as often as asked while the client says nothing:
// the driver's waits end when the next sample is due, not at its tick.
TEST(RecordStream, SystemMetricsKeepTheirIntervalWhileTheClientIsSilent) {
  StreamRun run(store::JsonlSink::kDefaultCapacity, std::chrono::milliseconds(200));
  Fd client = run.connect();
  send_bytes(client, run_of(1));
  const fs::path metrics = run.run_dir() / "metrics.jsonl";
  auto samples = [&] {
    size_t n = 0;
    for (const auto& line : read_lines(metrics)) n += line.find("\"sys/") != std::string::npos;
    return n;
  };
  size_t seen = 0;
  std::thread watcher = core::spawn_thread([&] {
    // Every 0.2 s makes 8 samples in 1.5 s; one per tick, 2.
    zilk::testing::eventually([&] { return (seen = samples()) >= 4; }, std::chrono::milliseconds(1500));
    client = Fd();
  });
  const StreamOutcome out = run.record();
  watcher.join();
  EXPECT_GE(seen, 4u) << read_text(metrics);
  EXPECT_FALSE(out.read_error);
}

}  // namespace
}  // namespace stream_test
}  // namespace zilk::engine
