#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cli/live.h"
#include "core/decode.h"
#include "engine/anomaly.h"
#include "engine/rows.h"
#include "engine/recorder.h"
#include "engine/session.h"
#include "ingest/socket.h"
#include "ingest/watch.h"
#include "store/meta.h"
#include "store/runs.h"
#include "test_util.h"

namespace zilk::cli {
namespace sidecar_test {
namespace {

namespace fs = std::filesystem;
using zilk::testing::batch_msg;
using zilk::testing::eventually;
using zilk::testing::finished_msg;
using zilk::testing::frame;
using zilk::testing::read_lines;
using zilk::testing::read_untimed_lines;
using zilk::testing::read_text;
using zilk::testing::run_zilk;
using zilk::testing::Mp;
using zilk::testing::TempDir;
using zilk::testing::ProcResult;

constexpr const char* kClientRunId = "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50";

std::string started_msg(double start_time, const std::string& project = "client-project") {
  Mp m;
  m.map(2).str("type").str("RUN_STARTED").str("data").map(4);
  // In MessagePack a UUID travels as its 16 bytes.
  m.str("run_id").bin(std::string("\x2f\x1d\x0c\x7a\x5b\x7e\x4d\x2a\x9c\x1e\x0a\x6b\x2d\x3e\x4f\x50", 16));
  m.str("project").str(project);
  m.str("config").map(2).str("lr").dbl(0.001).str("batch").uint(32);
  m.str("start_time_secs").dbl(start_time);
  return m.bytes();
}

std::string registered_msg(const std::vector<std::pair<uint16_t, std::string>>& names) {
  Mp m;
  m.map(2).str("type").str("METRICS_REGISTERED").str("data").map(1).str("names").array(
      static_cast<uint32_t>(names.size()));
  for (const auto& [id, name] : names) m.array(2).uint(id).str(name);
  return m.bytes();
}

std::string metric_msg(uint16_t id, double value, uint64_t step) {
  Mp m;
  m.map(2).str("type").str("METRIC").str("data").map(5);
  m.str("id").uint(id).str("value").dbl(value).str("step").uint(step).str("epoch").uint(1).str("phase").str("EVAL");
  return m.bytes();
}

std::string interrupted_msg() {
  Mp m;
  m.map(2).str("type").str("RUN_FINISHED").str("data").map(2);
  m.str("duration_secs").dbl(2.0).str("reason").str("INTERRUPTED");
  return m.bytes();
}

// Connects to `socket` into `fd`, and says whether it could.
bool connect_once(const fs::path& socket, core::Fd& fd) {
  auto c = ingest::connect(socket);
  if (c) fd = std::move(*c);
  return c.has_value();
}

// Whether `sig`, sent to process `pid` and blocked there, waits to be taken
// (the process's shared pending set, in /proc/<pid>/status).
bool signal_pending(pid_t pid, int sig) {
  for (const std::string& line : read_lines("/proc/" + std::to_string(pid) + "/status"))
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

// The state letter of process `pid` in /proc/<pid>/stat ('T' once stopped),
// or 0 when it cannot be read.
char process_state(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// `zilk engine` running in the background with its output in files.
class EngineProcess {
 public:
  EngineProcess(const TempDir& tmp, const std::string& project = "p", const std::string& socket = "e.sock")
      : socket_(tmp / socket), err_(tmp / (socket + "." + project + ".err")), tmp_(tmp) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string err = err_.native();
      ::freopen(err.c_str(), "w", stderr);
      ::execl(ZILK_EXE, ZILK_EXE, "engine", "--project", project.c_str(), "--socket", socket_.c_str(),
              "--log-dir", (tmp / "logs").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~EngineProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Connects once the socket is there (bounded wait).
  core::Fd connect() {
    core::Fd fd;
    if (!eventually([&] { return connect_once(socket_, fd); })) ADD_FAILURE() << "engine never listened";
    return fd;
  }
  pid_t pid() const { return pid_; }
  void forget() { reaped_ = true; }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string err() const { return read_text(err_); }
  fs::path run_dir() const {
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) return e.path();
    return {};
  }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  fs::path err_;
  const TempDir& tmp_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Never SIGPIPE: an engine that went away fails the test, not the suite.
void send(const core::Fd& fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<size_t>(n);
  }
}

TEST(EngineCommand, PersistsEveryFrameAndCleansUpOnEndOfStream) {
  TempDir tmp;
  EngineProcess engine(tmp);
  {
    auto conn = engine.connect();
    send(conn, frame(batch_msg(0, {{0, 0.5}})) + frame(batch_msg(1, {{0, 0.25}, {1, 1e-7}})));
    send(conn, frame(std::string("\x82\x00\x02\x01\x01", 5)));
  }
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  const auto dir = engine.run_dir();
  auto lines = read_untimed_lines(dir / "events.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"type":"METRICS_BATCH","data":{"step":1,"epoch":0,"phase":"TRAIN","values":[[0,0.25],[1,1e-7]]}})");
  EXPECT_EQ(lines[2], R"({"type":"PHASE_CHANGE","data":"EVAL"})");
  // No names announced: a row per batch all the same, with no values.
  EXPECT_EQ(read_untimed_lines(dir / "metrics.jsonl"),
            (std::vector<std::string>{R"({"step":0,"epoch":0,"phase":"TRAIN","values":{}})",
                                      R"({"step":1,"epoch":0,"phase":"TRAIN","values":{}})"}));
  // Without RUN_STARTED the engine's own run.meta stands and no config.json
  // is written; a clean end without RUN_FINISHED is an interrupted run.
  auto meta = store::read_run_meta(dir / "run.meta");
  ASSERT_OK(meta);
  EXPECT_EQ(meta->project, "p");
  EXPECT_EQ(meta->mode, "sidecar");
  EXPECT_GT(meta->start_time_secs, 1.7e9);
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  auto summary = store::read_summary(dir / "summary.json");
  ASSERT_OK(summary);
  EXPECT_EQ(summary->run_id, meta->run_id);
  EXPECT_EQ(summary->project, "p");
  EXPECT_EQ(summary->reason, core::FinishReason::Interrupted);
  EXPECT_EQ(summary->steps, 2u);
  EXPECT_EQ(summary->dropped, 0u);
  EXPECT_FALSE(fs::exists(engine.socket()));
  EXPECT_NE(engine.err().find("zilk engine listening on " + engine.socket().native() + " → " + dir.native()),
            std::string::npos);
  EXPECT_EQ(engine.err().find("not persisted"), std::string::npos) << engine.err();
}

// A whole client run: every file of the run directory, the alerts of the
// engine's detectors, and the readers (runs, compare, export, --compare,
// watch's tailers) on the result.
// Every line carries a time: the one the client stamped on the event,
// exactly, else the time the engine received it; a row has its event's.
TEST(EngineCommand, RecordsTheTimesClientsStampAndItsOwnForTheRest) {
  TempDir tmp;
  EngineProcess engine(tmp);
  Mp names, eval;
  names.map(2).str("type").str("METRICS_REGISTERED").str("data").map(1).str("names").array(1).array(2).uint(0).str(
      "loss");
  eval.map(3).str("type").str("PHASE_CHANGE").str("time").dbl(1767571300.5).str("data").str("EVAL");
  const double before = core::time_now();
  {
    auto conn = engine.connect();
    send(conn, frame(names.bytes()) + frame(zilk::testing::timed_batch_msg(0, {{0, 2.5}}, 1767571200.000001)) +
                   frame(batch_msg(1, {{0, 2.0}})) + frame(eval.bytes()) +
                   frame(zilk::testing::timed_batch_msg(2, {{0, 1.5}}, 1767571400.123456)));
  }
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  const double after = core::time_now();
  const auto dir = engine.run_dir();
  std::vector<std::optional<double>> events;
  for (const std::string& line : read_lines(dir / "events.jsonl")) {
    auto e = core::event_from_json(line);
    ASSERT_TRUE(e) << line;
    events.push_back(e->time());
  }
  ASSERT_EQ(events.size(), 5u);
  auto received = [&](const std::optional<double>& t) { return t && *t >= before && *t <= after; };
  EXPECT_TRUE(received(events[0]));
  EXPECT_EQ(events[1], 1767571200.000001);
  EXPECT_TRUE(received(events[2]));
  EXPECT_EQ(events[3], 1767571300.5);
  EXPECT_EQ(events[4], 1767571400.123456);
  const auto rows = read_lines(dir / "metrics.jsonl");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], R"({"step":0,"epoch":0,"phase":"TRAIN","values":{"loss":2.5},"time":1767571200.000001})");
  auto middle = core::metric_record_from_json(rows[1]);
  ASSERT_TRUE(middle) << rows[1];
  EXPECT_EQ(middle->time, events[2]);
  EXPECT_EQ(rows[2], R"({"step":2,"epoch":0,"phase":"TRAIN","values":{"loss":1.5},"time":1767571400.123456})");
}

TEST(EngineCommand, RecordsAFullRunLikeTheInProcessEngine) {
  TempDir tmp;
  EngineProcess engine(tmp);
  {
    auto conn = engine.connect();
    std::string bytes = frame(started_msg(1700000000.25)) + frame(registered_msg({{0, "loss"}, {1, "acc"}}));
    const double losses[] = {1.0, 1.1, 0.9, 1.0, 1.1, 9.0};
    for (uint64_t step = 0; step < 6; ++step) bytes += frame(batch_msg(step, {{0, losses[step]}, {1, 0.5}}));
    // Step 6: NaN; id 7 was never announced, so its value is left out.
    bytes += frame(batch_msg(6, {{0, std::nan("")}, {7, 3.0}, {1, 0.25}, {1, 0.75}}));
    bytes += frame(metric_msg(1, 0.8, 7));
    bytes += frame(finished_msg(12.5));
    send(conn, bytes);
  }
  ASSERT_EQ(engine.wait(), 0) << engine.err();
  const auto dir = engine.run_dir();
  EXPECT_EQ(dir.filename().native().rfind("p_", 0), 0u);

  // run.meta: the client's run id and start time; project and mode stay;
  // where it is recorded follows.
  const std::string host = zilk::store::host_name();
  EXPECT_EQ(read_text(dir / "run.meta"), std::string("{\n  \"run_id\": \"") + kClientRunId +
                                             "\",\n  \"project\": \"p\",\n  \"start_time_secs\": 1700000000.25,\n"
                                             "  \"mode\": \"sidecar\",\n  \"host\": \"" + host + "\",\n  \"pid\": " +
                                             std::to_string(engine.pid()) + "\n}");
  EXPECT_EQ(read_text(dir / "config.json"), "{\n  \"batch\": 32,\n  \"lr\": 0.001\n}");
  EXPECT_EQ(read_text(dir / "summary.json"), std::string("{\n  \"run_id\": \"") + kClientRunId +
                                                 "\",\n  \"project\": \"p\",\n  \"duration_secs\": 12.5,\n"
                                                 "  \"reason\": \"COMPLETED\",\n  \"steps\": 8,\n  \"dropped\": 0,\n"
                                                 "  \"dropped_rows\": 0,\n  \"dropped_events\": 0,\n"
                                                 "  \"host\": \"" + host + "\"\n}");

  const auto rows = read_untimed_lines(dir / "metrics.jsonl");
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], R"({"step":0,"epoch":0,"phase":"TRAIN","values":{"acc":0.5,"loss":1.0}})");
  EXPECT_EQ(rows[6], R"({"step":6,"epoch":0,"phase":"TRAIN","values":{"acc":0.75,"loss":null}})");
  EXPECT_EQ(rows[7], R"({"step":7,"epoch":1,"phase":"EVAL","values":{"acc":0.8}})");

  // Every received event, each alert right after the event that raised it.
  const auto events = read_untimed_lines(dir / "events.jsonl");
  ASSERT_EQ(events.size(), 13u);
  EXPECT_EQ(events[0].rfind(R"({"type":"RUN_STARTED",)", 0), 0u);
  EXPECT_EQ(events[8], R"({"type":"ALERT","data":{"severity":"WARNING","message":"loss spiked at step 5 (z-score 95.4) — this may be a transient blip.","step":5}})");
  EXPECT_EQ(events[10], R"({"type":"ALERT","data":{"severity":"CRITICAL","message":"loss became NaN at step 6 — you may want to pause and check your data.","step":6}})");
  EXPECT_EQ(events[12], R"({"type":"RUN_FINISHED","data":{"duration_secs":12.5,"reason":"COMPLETED"}})");

  // The readers of past runs.
  auto runs = zilk::testing::run_zilk({"runs", "--log-dir", (tmp / "logs").native()});
  EXPECT_EQ(runs.status, 0) << runs.err;
  EXPECT_NE(runs.out.find(dir.filename().native() + "  p        8      COMPLETED"), std::string::npos) << runs.out;
  auto compare = zilk::testing::run_zilk({"compare", dir.native(), dir.native()});
  EXPECT_EQ(compare.status, 0) << compare.err;
  EXPECT_NE(compare.out.find("acc"), std::string::npos) << compare.out;
  EXPECT_NE(compare.out.find("NaN"), std::string::npos) << compare.out;
  auto csv = zilk::testing::run_zilk({"export", "csv", "--run-dir", dir.native()});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')), "step,epoch,phase,time,runtime,acc,loss");
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 9);
  const auto baseline = load_compare(dir);
  ASSERT_EQ(baseline.size(), 2u);
  EXPECT_EQ(baseline[1].label, "loss");
  EXPECT_EQ(baseline[1].steps.size(), 7u);

  // watch's tailers: every metric once (from the rows), the NaN and the alert.
  ingest::RunDirFeed feed(dir);
  auto metrics = feed.poll_metrics();
  ASSERT_TRUE(metrics);
  auto others = feed.poll_events();
  ASSERT_TRUE(others);
  ASSERT_EQ(metrics->size(), 8u);
  const auto& nan_batch = *(*metrics)[6].get_if<core::MetricsBatch>();
  EXPECT_EQ(nan_batch.step, 6u);
  ASSERT_EQ(nan_batch.values.size(), 2u);
  EXPECT_TRUE(std::isnan(nan_batch.values[1].second));
  size_t alerts = 0;
  for (const auto& e : *others) {
    EXPECT_FALSE(e.carries_metrics());  // values come from the rows only
    if (const auto* a = e.get_if<core::Alert>()) {
      ++alerts;
      if (a->alert.severity == core::Severity::Critical) {
        EXPECT_EQ(a->alert.step, 6u);
      }
    }
  }
  EXPECT_EQ(alerts, 2u);
}

// Batches of every size and shape, names renamed midway: whichever form
// the engine hands a batch to its writer in, each event line and row is
// what the plain writer gives for the event and for its row, and the alerts
// are those of the engine's detectors (one per announced metric, in
// announcement order, each on its metric's first value in a batch).
TEST(EngineCommand, EveryBatchShapeGivesThePlainLines) {
  TempDir tmp;
  EngineProcess engine(tmp);
  std::vector<std::pair<uint16_t, std::string>> names;
  for (uint16_t i = 0; i < 20; ++i) names.emplace_back(i, "m\"" + std::to_string(i));
  using Values = std::vector<std::pair<uint16_t, double>>;
  Values wide, narrow = {{3, 0.5}, {1, -0.0}, {3, 1e300}, {25, 7.0}};
  for (uint16_t i = 0; i < 17; ++i) wide.emplace_back(i, 1.0 / (i + 1));
  Values limit(wide.begin(), wide.begin() + 16);
  const Values spike_first = {{3, 1e300}, {3, 0.5}};
  const Values shapes[] = {wide, narrow, limit, narrow, wide, limit, {}, spike_first};
  std::vector<std::string> want_events, want_rows;
  std::vector<std::string> current(65536);
  std::vector<bool> named(65536, false);
  auto name_of = [&](core::MetricId id) -> const std::string* { return named[id.value] ? &current[id.value] : nullptr; };
  auto learn = [&](const std::vector<std::pair<uint16_t, std::string>>& announced) {
    for (const auto& [id, name] : announced) {
      current[id] = name;
      named[id] = true;
    }
  };
  std::string bytes = frame(registered_msg(names));
  learn(names);
  std::vector<engine::AnomalyDetector> detectors;
  for (const auto& [id, name] : names) detectors.emplace_back(name, core::MetricId{id});
  std::vector<std::string> want_alerts;
  uint64_t step = 0;
  auto add = [&](const Values& values) {
    bytes += frame(batch_msg(step, values));
    core::MetricsBatch b{step++, 0, core::Phase::Train, {}};
    for (const auto& [id, v] : values) b.values.emplace_back(core::MetricId{id}, v);
    const core::Event e(b);
    want_events.push_back(core::to_json(e));
    want_rows.push_back(core::to_json(engine::metric_row(e, name_of)));
    for (auto& d : detectors)
      for (auto& alert : d.detect(e)) want_alerts.push_back(core::to_json(core::Event(core::Alert{alert})));
  };
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {  // every name changes
      for (auto& [id, name] : names) name = "renamed_" + std::to_string(id);
      bytes += frame(registered_msg(names));
      learn(names);
    }
    for (const Values& values : shapes) add(values);
  }
  // Two shapes taking turns, as training and evaluation batches do; then
  // more distinct shapes than the engine keeps layouts for.
  for (int i = 0; i < 40; ++i) add(i % 2 ? narrow : limit);
  for (uint16_t id = 100; id < 4400; ++id) add({{id, 0.5}, {3, 0.25}});
  {
    auto conn = engine.connect();
    send(conn, bytes);
  }
  ASSERT_EQ(engine.wait(), 0) << engine.err();
  EXPECT_EQ(read_untimed_lines(engine.run_dir() / "metrics.jsonl"), want_rows);
  std::vector<std::string> batch_lines, alert_lines;
  for (const auto& line : read_untimed_lines(engine.run_dir() / "events.jsonl")) {
    if (line.rfind(R"({"type":"METRICS_BATCH")", 0) == 0) batch_lines.push_back(line);
    if (line.rfind(R"({"type":"ALERT")", 0) == 0) alert_lines.push_back(line);
  }
  EXPECT_EQ(batch_lines, want_events);
  EXPECT_FALSE(want_alerts.empty());
  EXPECT_EQ(alert_lines, want_alerts);
}

TEST(EngineCommand, HowTheStreamEndsIsTheSummarysReason) {
  struct Case {
    const char* name;
    std::string tail;  // sent after one batch, then the connection closes
    int status;
    core::FinishReason reason;
  };
  const std::vector<Case> cases = {
      {"client finished", frame(interrupted_msg()), 0, core::FinishReason::Interrupted},
      {"clean end without RUN_FINISHED", "", 0, core::FinishReason::Interrupted},
      {"truncated frame", frame(batch_msg(1, {{0, 1.0}})).substr(0, 9), 1, core::FinishReason::Failed},
      {"undecodable body", frame("\xc1"), 1, core::FinishReason::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EngineProcess engine(tmp);
    {
      auto conn = engine.connect();
      send(conn, frame(batch_msg(0, {{0, 1.0}})) + c.tail);
    }
    EXPECT_EQ(engine.wait(), c.status) << engine.err();
    auto summary = store::read_summary(engine.run_dir() / "summary.json");
    ASSERT_OK(summary);
    EXPECT_EQ(summary->reason, c.reason);
    EXPECT_EQ(summary->steps, 1u);
    EXPECT_EQ(read_untimed_lines(engine.run_dir() / "metrics.jsonl").size(), 1u);
    EXPECT_FALSE(fs::exists(engine.socket()));
  }
}

TEST(EngineCommand, StopsAfterRunFinishedEvenWithTheConnectionOpen) {
  TempDir tmp;
  EngineProcess engine(tmp);
  auto conn = engine.connect();
  send(conn, frame(batch_msg(0, {{0, 1.0}})) + frame(finished_msg(3.5)));
  EXPECT_EQ(engine.wait(), 0);  // returns while `conn` is still open
  auto lines = read_untimed_lines(engine.run_dir() / "events.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"type":"RUN_FINISHED","data":{"duration_secs":3.5,"reason":"COMPLETED"}})");
}

TEST(EngineCommand, BrokenStreamKeepsWhatCameBeforeAndFails) {
  TempDir tmp;
  EngineProcess engine(tmp);
  {
    auto conn = engine.connect();
    send(conn, frame(batch_msg(0, {{0, 1.0}})) + frame(batch_msg(1, {{0, 2.0}})));
    send(conn, std::string("\x00\x2d\x31\x01", 4));  // 20 000 000 bytes announced
  }
  EXPECT_EQ(engine.wait(), 1);
  EXPECT_NE(engine.err().find("zilk: protocol error: frame length 20000000 exceeds cap 16777216\n"),
            std::string::npos)
      << engine.err();
  EXPECT_EQ(read_untimed_lines(engine.run_dir() / "events.jsonl").size(), 2u);
  EXPECT_FALSE(fs::exists(engine.socket()));
}

// Waits (bounded) until `file` holds `n` lines.
bool wait_for_lines(const fs::path& file, size_t n) {
  return eventually([&] { return read_lines(file).size() >= n; });
}

// True when the peer closes `fd` within a generous deadline.
bool closed_by_peer(const core::Fd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return false;
  char byte;
  return ::read(fd.get(), &byte, 1) <= 0;
}

TEST(EngineCommand, StopSignalFinishesTheRunAsInterrupted) {
  struct Case {
    const char* name;
    int sig;
    size_t batches;  // sent (and seen persisted) before the signal
  };
  const std::vector<Case> cases = {
      {"SIGTERM while waiting for the training", SIGTERM, 0},
      {"SIGTERM mid-stream", SIGTERM, 3},
      {"SIGINT mid-stream", SIGINT, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EngineProcess engine(tmp);
    auto conn = engine.connect();
    if (c.batches > 0) {
      std::string bytes = frame(registered_msg({{0, "loss"}}));
      for (uint64_t step = 0; step < c.batches; ++step) bytes += frame(batch_msg(step, {{0, 1.0}}));
      send(conn, bytes);
      ASSERT_TRUE(wait_for_lines(engine.run_dir() / "metrics.jsonl", c.batches));
    }
    ::kill(engine.pid(), c.sig);
    EXPECT_EQ(engine.wait(), 128 + c.sig) << engine.err();
    auto summary = store::read_summary(engine.run_dir() / "summary.json");
    ASSERT_OK(summary);
    EXPECT_EQ(summary->reason, core::FinishReason::Interrupted);
    EXPECT_EQ(summary->steps, c.batches);
    EXPECT_EQ(read_untimed_lines(engine.run_dir() / "events.jsonl").size(), c.batches > 0 ? c.batches + 1 : 0);
    EXPECT_FALSE(fs::exists(engine.socket()));
    EXPECT_EQ(engine.err().find("zilk: "), std::string::npos) << engine.err();
  }
}

TEST(EngineCommand, TheSocketBelongsToOneRun) {
  TempDir tmp;
  EngineProcess engine(tmp);
  // A connection that closes without a byte (a dashboard pointed at the
  // wrong socket) does not end the run, nor does one that stays silent.
  { auto silent = engine.connect(); }
  auto idle = engine.connect();
  auto conn = engine.connect();
  send(conn, frame(batch_msg(0, {{0, 1.0}})));
  ASSERT_TRUE(wait_for_lines(engine.run_dir() / "events.jsonl", 1));
  // Once the stream has begun, the silent one and any newcomer are closed at
  // once, so their writers know nobody reads them.
  EXPECT_TRUE(closed_by_peer(idle));
  auto second = engine.connect();
  EXPECT_TRUE(closed_by_peer(second));

  // A second engine on the live socket is an error and leaves it alone.
  const auto other_logs = tmp / "other-logs";
  auto r = zilk::testing::run_zilk(
      {"engine", "--project", "p", "--socket", engine.socket().native(), "--log-dir", other_logs.native()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zilk: io error: socket " + engine.socket().native() + " is in use by another engine\n");
  EXPECT_FALSE(fs::exists(other_logs));
  EXPECT_TRUE(fs::exists(engine.socket()));
  // A wrapper given that socket: its training must not feed this run. It
  // trains without recording (or, when recording is required, not at all).
  auto wrap = zilk::testing::run_zilk({"slurm-wrap", "--require-recording", "--socket", engine.socket().native(),
                                       "--log-dir", other_logs.native(), "--", "sh", "-c",
                                       "touch " + (tmp / "ran").native()});
  EXPECT_EQ(wrap.status, 1);
  EXPECT_EQ(wrap.err, "zilk: slurm-wrap: io error: socket " + engine.socket().native() + " is in use by another process\n");
  EXPECT_FALSE(fs::exists(tmp / "ran"));
  EXPECT_FALSE(fs::exists(other_logs));

  send(conn, frame(batch_msg(1, {{0, 2.0}})) + frame(finished_msg(1.0)));
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  EXPECT_EQ(read_untimed_lines(engine.run_dir() / "events.jsonl").size(), 3u);
  EXPECT_FALSE(fs::exists(engine.socket()));
}

TEST(EngineCommand, StaleSocketIsReplacedAndAFailedBindLeavesNoRunDirectory) {
  TempDir tmp;
  {
    auto stale = ingest::bind(tmp / "e.sock");  // closed at once: nobody accepts on it
    ASSERT_OK(stale);
  }
  ASSERT_TRUE(fs::exists(tmp / "e.sock"));
  EngineProcess engine(tmp);
  {
    auto conn = engine.connect();
    send(conn, frame(finished_msg(0.5)));
  }
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  EXPECT_EQ(read_untimed_lines(engine.run_dir() / "events.jsonl").size(), 1u);

  for (const fs::path& bad : {tmp / "no-such-dir" / "s.sock", tmp / "logs"}) {  // a missing dir; a directory
    SCOPED_TRACE(bad);
    const auto logs = tmp / "bad-logs";
    auto r = zilk::testing::run_zilk({"engine", "--project", "p", "--socket", bad.native(), "--log-dir", logs.native()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("zilk: io error: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(logs));
  }
}

TEST(EngineCommand, AnUnpacedFloodReportsExactlyWhatItDropped) {
  TempDir tmp;
  EngineProcess engine(tmp);
  constexpr uint64_t kBatches = 200'000;
  {
    auto conn = engine.connect();
    std::string bytes;
    for (uint64_t step = 0; step < kBatches; ++step) bytes += frame(batch_msg(step, {{0, 1.0}, {1, 2.0}}));
    bytes += frame(finished_msg(1.0));
    send(conn, bytes);
  }
  ASSERT_EQ(engine.wait(), 0) << engine.err();
  const auto events = read_untimed_lines(engine.run_dir() / "events.jsonl");
  const auto rows = read_untimed_lines(engine.run_dir() / "metrics.jsonl");
  auto summary = store::read_summary(engine.run_dir() / "summary.json");
  ASSERT_OK(summary);
  EXPECT_EQ(summary->steps, kBatches);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), R"({"type":"RUN_FINISHED","data":{"duration_secs":1.0,"reason":"COMPLETED"}})");
  // A batch's line and row are kept or lost together.
  EXPECT_EQ(events.size(), kBatches + 1 - summary->dropped);
  EXPECT_EQ(rows.size(), kBatches - summary->dropped);
  if (summary->dropped > 0) {
    EXPECT_NE(engine.err().find("zilk engine: " + std::to_string(summary->dropped) + " of " +
                                std::to_string(kBatches + 1) + " received events were not persisted\n"),
              std::string::npos)
        << engine.err();
  }
}

TEST(EngineCommand, TwoEnginesOfOneProjectStartedTogetherKeepTheirRunsApart) {
  TempDir tmp;
  EngineProcess a(tmp, "p", "a.sock"), b(tmp, "p", "b.sock");
  auto conn_a = a.connect();
  auto conn_b = b.connect();
  send(conn_a, frame(batch_msg(0, {{0, 1.0}})) + frame(finished_msg(1.0)));
  send(conn_b, frame(batch_msg(0, {{0, 2.0}})) + frame(batch_msg(1, {{0, 2.0}})) + frame(finished_msg(2.0)));
  ASSERT_EQ(a.wait(), 0) << a.err();
  ASSERT_EQ(b.wait(), 0) << b.err();
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(tmp / "logs")) dirs.push_back(e.path());
  ASSERT_EQ(dirs.size(), 2u);
  std::vector<size_t> sizes;
  for (const auto& dir : dirs) {
    auto meta = store::read_run_meta(dir / "run.meta");
    auto summary = store::read_summary(dir / "summary.json");
    ASSERT_OK(meta);
    ASSERT_OK(summary);
    EXPECT_EQ(summary->run_id, meta->run_id);
    EXPECT_EQ(read_untimed_lines(dir / "events.jsonl").size(), summary->steps + 1);
    sizes.push_back(summary->steps);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2}));
}

TEST(EngineCommand, RefusesProjectNamesThatWouldEscapeTheLogDir) {
  TempDir tmp;
  for (const char* bad : {"..", "a/b", "."}) {
    SCOPED_TRACE(bad);
    auto r = run_zilk({"engine", "--project", bad, "--socket", (tmp / "s.sock").native(), "--log-dir",
                       (tmp / "logs").native()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zilk: invalid project name"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(tmp / "logs"));
  EXPECT_FALSE(fs::exists(tmp / "s.sock"));
}

TEST(SlurmWrap, ExitsWithTheTrainingCommandsStatus) {
  TempDir tmp;
  const std::string logs = (tmp / "logs").native();
  EXPECT_EQ(run_zilk({"slurm-wrap", "--log-dir", logs, "--socket", (tmp / "a.sock").native(), "--", "sh", "-c",
                      "exec 3<>/dev/null; exit 3"})
                .status,
            3);
  EXPECT_EQ(run_zilk({"slurm-wrap", "--log-dir", logs, "--socket", (tmp / "b.sock").native(), "--", "sh", "-c",
                      "kill -9 $$"})
                .status,
            137);
}

TEST(SlurmWrap, TrainingCommandRecordsThroughTheSocketItWasGiven) {
  TempDir tmp;
  // The training side: the packaged Python msgpack encoder writing frames.
  zilk::testing::write_text(tmp / "train.py", R"PY(
import os, socket, struct, sys, msgpack
assert os.environ["ZILK_MODE"] == "sidecar", os.environ.get("ZILK_MODE")
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["ZILK_SOCKET"])
def send(ev):
    body = msgpack.packb(ev, use_bin_type=True)
    s.sendall(struct.pack("<I", len(body)) + body)
send({"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}})
for step in range(5):
    send({"type": "METRICS_BATCH", "data": {"step": step, "epoch": 0, "phase": "TRAIN", "values": [[0, 1.0 / (step + 1)]]}})
send({"type": "RUN_FINISHED", "data": {"duration_secs": 0.5, "reason": "COMPLETED"}})
print(os.environ["ZILK_SOCKET"])
sys.argv[1:] == ["--lr", "3e-4"] or sys.exit(9)
)PY");
  const auto sock = tmp / "w.sock";
  auto r = run_zilk({"slurm-wrap", "--project", "exp", "--socket", sock.native(), "--log-dir",
                     (tmp / "logs").native(), "--", "/usr/bin/python3", (tmp / "train.py").native(), "--lr", "3e-4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, sock.native() + "\n");
  EXPECT_FALSE(fs::exists(sock));
  fs::path run_dir;
  for (const auto& e : fs::directory_iterator(tmp / "logs")) run_dir = e.path();
  EXPECT_EQ(run_dir.filename().native().rfind("exp_", 0), 0u);
  auto lines = read_untimed_lines(run_dir / "events.jsonl");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], R"({"type":"METRICS_REGISTERED","data":{"names":[[0,"loss"]]}})");
  EXPECT_EQ(lines[2], R"({"type":"METRICS_BATCH","data":{"step":1,"epoch":0,"phase":"TRAIN","values":[[0,0.5]]}})");
}

// The newest run directory under `logs`.
fs::path only_run(const fs::path& logs) {
  fs::path run_dir;
  for (const auto& e : fs::directory_iterator(logs)) run_dir = e.path();
  return run_dir;
}

// Recording that cannot start is said once, with its cause (the engine
// does not print it a second time), and the training runs without it.
TEST(SlurmWrap, TrainingRunsWhenRecordingCannotStart) {
  TempDir tmp;
  zilk::testing::write_text(tmp / "not-a-dir", "x");
  auto live = ingest::bind(tmp / "live.sock");  // another engine's, say
  ASSERT_TRUE(live);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string cause;
  };
  const Case cases[] = {
      {"a log directory that cannot be made",
       {"--socket", (tmp / "a.sock").native(), "--log-dir", (tmp / "not-a-dir").native()},
       "cannot create the run directory under " + (tmp / "not-a-dir").native() + ": Not a directory (os error 20)"},
      {"a socket path in use", {"--socket", (tmp / "live.sock").native(), "--log-dir", (tmp / "logs").native()},
       "io error: socket " + (tmp / "live.sock").native() + " is in use by another process"},
      {"a run to continue that is not there",
       {"--socket", (tmp / "b.sock").native(), "--log-dir", (tmp / "logs").native(), "--resume", "no-such-run"},
       "no run \"no-such-run\" to resume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(tmp / "ran");
    std::vector<std::string> args = {"slurm-wrap"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--", "sh", "-c", "echo \"[$ZILK_SOCKET][$ZILK_MODE][$ZILK_RUN_DIR]\"; touch ran; exit 3"});
    auto r = run_zilk(args, {"ZILK_SOCKET=/inherited", "ZILK_MODE=sidecar", "ZILK_RUN_DIR=/inherited"}, tmp.path());
    EXPECT_EQ(r.status, 3) << r.err;  // the training command's
    EXPECT_EQ(r.out, "[][][]\n");     // and it records nothing through a socket
    EXPECT_TRUE(fs::exists(tmp / "ran"));
    // One line, naming the cause.
    EXPECT_EQ(r.err.rfind("zilk: warning: recording cannot start (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("); running the training command without it\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    fs::remove(tmp / "ran");
    args.insert(args.begin() + 1, "--require-recording");
    auto strict = run_zilk(args, {}, tmp.path());
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err.rfind("zilk: slurm-wrap: ", 0), 0u) << strict.err;
    EXPECT_NE(strict.err.find(c.cause), std::string::npos) << strict.err;
    EXPECT_EQ(std::count(strict.err.begin(), strict.err.end(), '\n'), 1) << strict.err;
    EXPECT_FALSE(fs::exists(tmp / "ran"));
  }
  EXPECT_TRUE(fs::exists(tmp / "live.sock"));  // never taken from its owner
  EXPECT_FALSE(fs::exists(tmp / "logs") && !fs::is_empty(tmp / "logs"));
}

TEST(SlurmWrap, HowTheTrainingCommandEndedIsTheRunsEnd) {
  TempDir tmp;
  const fs::path logs = tmp / "logs";
  // A command that cannot start: the run says so instead of running forever.
  auto missing = run_zilk({"slurm-wrap", "--log-dir", logs.native(), "--", "no-such-training-program-xyz"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("zilk: slurm-wrap: failed to run `no-such-training-program-xyz`: No such file or "
                             "directory (os error 2)"),
            std::string::npos)
      << missing.err;
  auto summary = store::read_summary(only_run(logs) / "summary.json");
  ASSERT_OK(summary);
  EXPECT_EQ(summary->reason, core::FinishReason::Failed);
  EXPECT_NE(read_text(only_run(logs) / "summary.json").find("\"exit_status\": 127"), std::string::npos);
  fs::remove_all(logs);

  // A command that connects, sends a batch and fails without saying how its
  // run ended.
  zilk::testing::write_text(tmp / "train.py", R"PY(
import os, socket, struct, sys, msgpack
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["ZILK_SOCKET"])
body = msgpack.packb({"type": "METRICS_BATCH", "data": {"step": 0, "epoch": 0, "phase": "TRAIN", "values": []}})
s.sendall(struct.pack("<I", len(body)) + body)
sys.exit(3)
)PY");
  auto failed = run_zilk({"slurm-wrap", "--log-dir", logs.native(), "--", "/usr/bin/python3", (tmp / "train.py").native()});
  EXPECT_EQ(failed.status, 3) << failed.err;
  summary = store::read_summary(only_run(logs) / "summary.json");
  ASSERT_OK(summary);
  EXPECT_EQ(summary->reason, core::FinishReason::Failed);
  EXPECT_EQ(summary->steps, 1u);
  EXPECT_NE(read_text(only_run(logs) / "summary.json").find("\"exit_status\": 3"), std::string::npos);
}

TEST(SlurmWrap, EachTaskHasAPrivateSocketAndOnlyRecordingTasksStartAnEngine) {
  TempDir tmp;
  const fs::path logs = tmp / "logs";
  const std::string print = "echo \"$ZILK_SOCKET\"; stat -c '%a %u' \"$(dirname \"$ZILK_SOCKET\")\"";
  auto r = run_zilk({"slurm-wrap", "--log-dir", logs.native(), "--", "sh", "-c", print},
                    {"SLURM_JOB_ID=42", "SLURM_STEP_ID=0", "SLURM_PROCID=0", "TMPDIR=" + tmp.path().native()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string socket = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(socket.rfind((tmp / "zilk-42-0-0-").native(), 0), 0u) << socket;
  EXPECT_EQ(fs::path(socket).filename(), "engine.sock");
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "700 " + std::to_string(::getuid()) + "\n");
  EXPECT_FALSE(fs::exists(fs::path(socket).parent_path()));  // cleaned up
  // The command recorded nothing and ended well: no run is left for it.
  EXPECT_TRUE(fs::is_empty(logs));
  EXPECT_NE(r.err.find("zilk engine: the training command recorded nothing; " + logs.native() + "/"),
            std::string::npos)
      << r.err;
  fs::remove_all(logs);

  // Task 1 only trains (--all-ranks: see EveryRankRecordsItsOwnRunAndNoneIsLeftEmpty).
  auto quiet = run_zilk({"slurm-wrap", "--log-dir", logs.native(), "--project", "exp", "--", "sh", "-c",
                         "echo \"[$ZILK_SOCKET]\""},
                        {"SLURM_JOB_ID=42", "SLURM_PROCID=1", "TMPDIR=" + tmp.path().native()});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "[]\n");
  EXPECT_FALSE(fs::exists(logs));
}

// A training process that records its steps [first, last) to the socket
// it was given, after writing where it was told its run is
// (<dir>/run_dir.<rank>); with "rank0" only rank 0 records, the others
// end at once, as a client that leaves recording to rank 0 does.
constexpr const char* kStepsClient = R"PY(
import os, socket, struct, sys, msgpack
out, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rank = os.environ.get("SLURM_PROCID", "")
if len(sys.argv) > 4 and sys.argv[4] == "rank0" and rank != "0":
    sys.exit(0)
with open(os.path.join(out, "run_dir." + rank), "w") as f:
    f.write(os.environ.get("ZILK_RUN_DIR", "<unset>"))
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["ZILK_SOCKET"])
def send(ev):
    body = msgpack.packb(ev, use_bin_type=True)
    s.sendall(struct.pack("<I", len(body)) + body)
send({"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}})
for step in range(first, last):
    send({"type": "METRICS_BATCH", "data": {"step": step, "epoch": 0, "phase": "TRAIN", "values": [[0, 1.0]]}})
send({"type": "RUN_FINISHED", "data": {"duration_secs": 1.0, "reason": os.environ.get("REASON", "COMPLETED")}})
)PY";

// The run directories under `logs`, by name.
std::vector<fs::path> runs_under(const fs::path& logs) {
  std::vector<fs::path> runs;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory()) runs.push_back(it->path());
  std::sort(runs.begin(), runs.end());
  return runs;
}

// `srun -n 4 zilk slurm-wrap --all-ranks ...`: four wrappers of one job at
// once, each with its task's engine. Each task records its own run, which
// its training is told of; a task whose training records nothing leaves
// no empty run behind.
TEST(SlurmWrap, EveryRankRecordsItsOwnRunAndNoneIsLeftEmpty) {
  TempDir tmp;
  zilk::testing::write_text(tmp / "train.py", kStepsClient);
  for (const bool every_rank : {true, false}) {
    SCOPED_TRACE(every_rank ? "every rank records" : "only rank 0 records");
    const fs::path logs = tmp / (every_rank ? "all" : "first");
    ProcResult tasks[4];
    std::vector<std::thread> threads;
    for (int rank = 0; rank < 4; ++rank) {
      threads.push_back(std::thread([&, rank] {
        std::vector<std::string> args = {"slurm-wrap", "--all-ranks", "--project", "exp", "--log-dir", logs.native(),
                                         "--system-metrics", "off", "--", "/usr/bin/python3",
                                         (tmp / "train.py").native(), tmp.path().native(), std::to_string(rank),
                                         std::to_string(rank + 3)};
        if (!every_rank) args.push_back("rank0");
        tasks[rank] = run_zilk(args, {"SLURM_JOB_ID=42", "SLURM_STEP_ID=0", "SLURM_PROCID=" + std::to_string(rank),
                                      "TMPDIR=" + tmp.path().native()});
      }));
    }
    for (auto& t : threads) t.join();
    for (const ProcResult& t : tasks) EXPECT_EQ(t.status, 0) << t.err;
    const std::vector<fs::path> runs = runs_under(logs);
    ASSERT_EQ(runs.size(), every_rank ? 4u : 1u);
    for (size_t rank = 0; rank < runs.size(); ++rank) {
      SCOPED_TRACE(rank);
      const fs::path& dir = runs[rank];
      EXPECT_EQ(dir.filename().native().rfind("exp-rank" + std::to_string(rank) + "_", 0), 0u) << dir;
      EXPECT_EQ(read_text(tmp / ("run_dir." + std::to_string(rank))), dir.native());
      EXPECT_EQ(read_untimed_lines(dir / "metrics.jsonl").size(), 3u);
      auto summary = store::read_summary(dir / "summary.json");
      ASSERT_OK(summary);
      EXPECT_EQ(summary->reason, core::FinishReason::Completed);
    }
  }
}

// The tasks of a job array, started last task first: their runs' names
// sort by task, and `runs` tells each run's job and task. A run of no array
// keeps its plain name.
TEST(SlurmWrap, AnArraysRunsAreNamedInTaskOrder) {
  TempDir tmp;
  zilk::testing::write_text(tmp / "train.py", kStepsClient);
  const fs::path logs = tmp / "logs";
  auto record = [&](std::vector<std::string> env) {
    env.push_back("TMPDIR=" + tmp.path().native());
    auto r = run_zilk({"slurm-wrap", "--project", "exp", "--log-dir", logs.native(), "--system-metrics", "off", "--",
                       "/usr/bin/python3", (tmp / "train.py").native(), tmp.path().native(), "0", "2"},
                      env);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  for (const int task : {10, 2, 0})
    record({"SLURM_JOB_ID=" + std::to_string(901 + task), "SLURM_ARRAY_JOB_ID=900",
            "SLURM_ARRAY_TASK_ID=" + std::to_string(task), "SLURM_ARRAY_TASK_MIN=0", "SLURM_ARRAY_TASK_MAX=10"});
  const std::vector<fs::path> runs = runs_under(logs);
  ASSERT_EQ(runs.size(), 3u);
  const char* tasks[] = {"00", "02", "10"};
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(tasks[i]);
    const std::string name = runs[i].filename().native();
    EXPECT_EQ(name.rfind(std::string("exp_900_") + tasks[i] + "_", 0), 0u) << name;
    EXPECT_NE(read_text(runs[i] / "run.meta").find("\"array_task_id\": \"" + std::to_string(std::stoi(tasks[i])) + "\""),
              std::string::npos);
  }
  auto listed = run_zilk({"runs", "--log-dir", logs.native()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < listed.out.size(); at = listed.out.find('\n', at) + 1)
    lines.push_back(listed.out.substr(at, listed.out.find('\n', at) - at));
  ASSERT_EQ(lines.size(), 4u) << listed.out;
  EXPECT_NE(lines[0].find("  JOB  TASK"), std::string::npos) << listed.out;
  // Newest first: task 0, then 2, then 10.
  EXPECT_NE(lines[1].find("  901  0"), std::string::npos) << listed.out;
  EXPECT_NE(lines[3].find("  911  10"), std::string::npos) << listed.out;

  fs::remove_all(logs);
  record({"SLURM_JOB_ID=42"});
  const std::vector<fs::path> plain = runs_under(logs);
  ASSERT_EQ(plain.size(), 1u);
  const std::string name = plain[0].filename().native();
  // exp_YYYYMMDD_HHMMSS
  ASSERT_EQ(name.size(), std::string("exp_20270105_045500").size()) << name;
  EXPECT_EQ(name.rfind("exp_", 0), 0u) << name;
  EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isdigit(c) || c == '_'; })) << name;
  EXPECT_EQ(name[12], '_') << name;
}

// `zilk slurm-wrap --all-ranks -- srun -n N ...`: the command is N
// processes, which one engine cannot record. The wrapper starts none, says
// so, and tells each task's client where to record its own run.
TEST(SlurmWrap, AroundSrunEachTaskRecordsItsOwnRun) {
  TempDir tmp;
  // A stand-in for srun: the command N times, each with its task id.
  zilk::testing::write_text(tmp / "srun", R"SH(#!/bin/sh
[ "$1" = "-n" ] || exit 64
n=$2; shift 2; i=0
while [ $i -lt $n ]; do SLURM_PROCID=$i "$@" || exit $?; i=$((i + 1)); done
)SH");
  fs::permissions(tmp / "srun", fs::perms::owner_all);
  const std::string print =
      "echo \"[$SLURM_PROCID][$ZILK_ALL_RANKS][$ZILK_LOG_DIR][$ZILK_PROJECT][$ZILK_SOCKET][$ZILK_MODE][$ZILK_RUN_DIR]"
      "[$ZILK_MEDIA_MAX_COUNT][$ZILK_MEDIA_MAX_BYTES]\"";
  const fs::path logs = fs::canonical(tmp.path()) / "runs";
  struct Case {
    std::vector<std::string> options;
    std::string project;  // ZILK_PROJECT, as the command sees it
    std::string media = "[][]";  // ZILK_MEDIA_MAX_COUNT and _BYTES
  };
  for (const Case& c : {Case{{"--project", "exp"}, "exp"}, Case{{}, ""},
                        Case{{"--media-max-count", "5", "--media-max-bytes", "1000"}, "", "[5][1000]"}}) {
    SCOPED_TRACE(c.project);
    std::vector<std::string> args = {"slurm-wrap", "--all-ranks", "--log-dir", "runs"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--", (tmp / "srun").native(), "-n", "3", "sh", "-c", print});
    auto r = run_zilk(args, {"ZILK_SOCKET=/inherited", "ZILK_MODE=sidecar", "ZILK_RUN_DIR=/inherited"}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    for (int task = 0; task < 3; ++task)
      want += "[" + std::to_string(task) + "][1][" + logs.native() + "][" + c.project + "][][][]" + c.media + "\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "zilk: slurm-wrap --all-ranks around srun: each task records its own run under " +
                         logs.native() + "\n");
    EXPECT_FALSE(fs::exists(logs));  // no engine of the wrapper's
  }
}

// Continuing a run from another job (a new job id, no requeue): --resume,
// else ZILK_RESUME, goes to the wrapper's engine, and the training is told
// the run it records into.
TEST(SlurmWrap, AResubmittedJobContinuesTheRunItIsAskedTo) {
  TempDir tmp;
  zilk::testing::write_text(tmp / "train.py", kStepsClient);
  const fs::path logs = tmp / "logs";
  // Each job reaches its time limit: its run is INTERRUPTED, for the next
  // job to continue.
  auto attempt = [&](const std::vector<std::string>& options, std::vector<std::string> env, int first, int last) {
    std::vector<std::string> args = {"slurm-wrap", "--project", "p", "--log-dir", logs.native(),
                                     "--system-metrics", "off"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", "/usr/bin/python3", (tmp / "train.py").native(), tmp.path().native(),
                             std::to_string(first), std::to_string(last)});
    env.push_back("REASON=INTERRUPTED");
    auto r = run_zilk(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  attempt({}, {"SLURM_JOB_ID=100"}, 0, 4);
  ASSERT_EQ(runs_under(logs).size(), 1u);
  const fs::path dir = runs_under(logs)[0];
  EXPECT_EQ(read_text(tmp / "run_dir."), dir.native());
  struct Case {
    const char* what;
    std::vector<std::string> options, env;
  };
  const Case cases[] = {
      {"--resume latest", {"--resume", "latest"}, {"SLURM_JOB_ID=101"}},
      {"ZILK_RESUME=1", {}, {"SLURM_JOB_ID=102", "ZILK_RESUME=1"}},
      {"ZILK_RESUME=latest", {}, {"SLURM_JOB_ID=103", "ZILK_RESUME=latest"}},
      {"ZILK_RESUME=<run directory>", {}, {"SLURM_JOB_ID=104", "ZILK_RESUME=" + dir.native()}},
      {"--resume over ZILK_RESUME", {"--resume", dir.filename().native()}, {"ZILK_RESUME=no-such-run"}},
  };
  int step = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(tmp / "run_dir.");
    attempt(c.options, c.env, step, step + 2);
    step += 2;
    EXPECT_EQ(runs_under(logs), std::vector<fs::path>{dir});
    EXPECT_EQ(read_text(tmp / "run_dir."), dir.native());
  }
  auto summary = store::read_summary(dir / "summary.json");
  ASSERT_OK(summary);
  EXPECT_EQ(summary->steps, static_cast<uint64_t>(step));
  EXPECT_NE(read_text(dir / "summary.json").find("\"restarts\": 5"), std::string::npos) << read_text(dir / "summary.json");
  // ZILK_RESUME=0 starts a run of its own.
  attempt({}, {"ZILK_RESUME=0"}, 0, 1);
  EXPECT_EQ(runs_under(logs).size(), 2u);
}

TEST(EngineCommand, TwoEnginesOnOneSocketPathNeverBothListen) {
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    TempDir tmp;
    EngineProcess a(tmp, "p", "e.sock");
    EngineProcess b(tmp, "q", "e.sock");
    // One of them gives up at once; the other listens.
    EngineProcess* loser = nullptr;
    EngineProcess* winner = nullptr;
    const bool one_ended = eventually([&] {
      for (EngineProcess* e : {&a, &b}) {
        if (::waitpid(e->pid(), nullptr, WNOHANG) == e->pid()) {
          e->forget();
          loser = e;
          winner = e == &a ? &b : &a;
          return true;
        }
      }
      return false;
    });
    ASSERT_TRUE(one_ended) << "both engines kept running";
    EXPECT_NE(loser->err().find("e.sock is in use by another"), std::string::npos) << loser->err();
    {
      auto conn = winner->connect();
      send(conn, frame(finished_msg(1.0)));
    }
    EXPECT_EQ(winner->wait(), 0) << winner->err();
  }
}

TEST(EngineCommand, HangupEndsTheRunCleanlyAndTheEndOfRunSaysWhatWasLost) {
  TempDir tmp;
  EngineProcess engine(tmp);
  auto conn = engine.connect();
  Mp fin;
  fin.map(2).str("type").str("RUN_FINISHED").str("data").map(3);
  fin.str("duration_secs").dbl(2.0).str("reason").str("COMPLETED").str("client_dropped").uint(5);
  send(conn, frame(batch_msg(0, {{0, 0.5}})));
  ::kill(engine.pid(), SIGHUP);
  ASSERT_EVENTUALLY(!signal_pending(engine.pid(), SIGHUP));  // the engine has taken it
  send(conn, frame(batch_msg(1, {{0, 0.5}})) + frame(fin.bytes()));  // after the signal, within the grace
  EXPECT_EQ(engine.wait(), 128 + SIGHUP) << engine.err();
  const auto dir = engine.run_dir();
  const auto lines = read_untimed_lines(dir / "events.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], R"({"type":"RUN_FINISHED","data":{"duration_secs":2.0,"reason":"COMPLETED","client_dropped":5}})");
  auto summary = store::read_summary(dir / "summary.json");
  ASSERT_OK(summary);
  // The client said COMPLETED after the signal: the signal stopped it.
  EXPECT_EQ(summary->reason, core::FinishReason::Interrupted);
  EXPECT_EQ(summary->dropped, 5u);  // what the client could not send
  EXPECT_NE(read_text(dir / "summary.json").find("\"signal\": \"SIGHUP\""), std::string::npos);
  EXPECT_FALSE(fs::exists(engine.socket()));
  // A recorder that lives says so, and where it runs.
  const std::string beat = read_text(dir / "heartbeat.json");
  for (const char* key : {"\"time_secs\": ", "\"host\": ", "\"pid\": ", "\"step\": "})
    EXPECT_NE(beat.find(key), std::string::npos) << beat;
}

// SLURM's end of a job: every process of the job gets SIGTERM at once. The
// client sends its last batches and its end of run after the signal; the
// engine keeps reading until it closes.
TEST(SlurmWrap, AJobWideSignalLosesNothingTheClientSends) {
  TempDir tmp;
  zilk::testing::write_text(tmp / "train.py", R"PY(
import os, signal, socket, struct, sys, time, msgpack
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["ZILK_SOCKET"])
def send(ev):
    body = msgpack.packb(ev, use_bin_type=True)
    s.sendall(struct.pack("<I", len(body)) + body)
send({"type": "RUN_STARTED", "data": {"run_id": bytes.fromhex("2f1d0c7a5b7e4d2a9c1e0a6b2d3e4f50"), "project": "demo",
      "config": {}, "start_time_secs": 1.0}})
send({"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}})
def batch(step):
    send({"type": "METRICS_BATCH", "data": {"step": step, "epoch": 0, "phase": "TRAIN", "values": [[0, 1.0]]}})
batch(0)
def stop(sig, frame):
    time.sleep(0.5)  # saving a checkpoint, say
    for step in range(1, 201):
        batch(step)
    send({"type": "RUN_FINISHED", "data": {"duration_secs": 3.0, "reason": "INTERRUPTED"}})
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
open(sys.argv[1] + "/ready", "w").close()
while True:
    time.sleep(0.05)
)PY");
  const pid_t wrap = ::fork();
  if (wrap == 0) {
    ::setpgid(0, 0);
    ::freopen((tmp / "wrap.err").c_str(), "w", stderr);
    ::setenv("SLURM_JOB_ID", "77", 1);
    ::setenv("SLURM_JOB_NAME", "myjob", 1);
    ::execl(ZILK_EXE, ZILK_EXE, "slurm-wrap", "--log-dir", (tmp / "logs").c_str(), "--", "/usr/bin/python3",
            (tmp / "train.py").c_str(), tmp.path().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(wrap, wrap);
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "ready"); })) << read_text(tmp / "wrap.err");
  ::kill(-wrap, SIGTERM);
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(wrap, &status, WNOHANG) == wrap; }, std::chrono::seconds(20));
  if (!ended) {
    ::kill(-wrap, SIGKILL);
    ::waitpid(wrap, &status, 0);
    FAIL() << "slurm-wrap did not end after the signal";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_text(tmp / "wrap.err");
  const fs::path dir = only_run(tmp / "logs");
  EXPECT_EQ(dir.filename().native().rfind("myjob_", 0), 0u);  // named before the client said
  EXPECT_NE(read_text(tmp / "wrap.err").find("zilk: watch this run with: zilk watch " + dir.native() + "\n"),
            std::string::npos);
  const auto lines = read_untimed_lines(dir / "events.jsonl");
  ASSERT_EQ(lines.size(), 204u);
  EXPECT_EQ(lines.back(), R"({"type":"RUN_FINISHED","data":{"duration_secs":3.0,"reason":"INTERRUPTED"}})");
  const std::string summary = read_text(dir / "summary.json");
  EXPECT_NE(summary.find("\"steps\": 201"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"dropped\": 0"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"signal\": \"SIGTERM\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"exit_status\": 0"), std::string::npos) << summary;
  // The project the client started its run with; the job's identity.
  const std::string meta = read_text(dir / "run.meta");
  EXPECT_NE(meta.find("\"project\": \"demo\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"job_id\": \"77\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"job_name\": \"myjob\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"host\": "), std::string::npos) << meta;
}

// A requeued job continues the run its job id recorded: the first attempt
// is killed outright mid-run (no summary, a half-written line), the second
// restarts from the checkpoint at step 5 and logs steps 5 on again.
TEST(SlurmWrap, ARequeuedJobContinuesItsRun) {
  TempDir tmp;
  zilk::testing::write_text(tmp / "train.py", R"PY(
import os, socket, struct, sys, time, msgpack
first, last, finish = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "finish"
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["ZILK_SOCKET"])
def send(ev):
    body = msgpack.packb(ev, use_bin_type=True)
    s.sendall(struct.pack("<I", len(body)) + body)
send({"type": "RUN_STARTED", "data": {"run_id": os.urandom(16), "project": "demo", "config": {"lr": 0.1},
      "start_time_secs": time.time()}})
send({"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}})
for step in range(first, last):
    send({"type": "METRICS_BATCH", "data": {"step": step, "epoch": 0, "phase": "TRAIN", "values": [[0, 1.0 / (step + 1)]]}})
if finish:
    send({"type": "RUN_FINISHED", "data": {"duration_secs": 2.0, "reason": "COMPLETED"}})
    sys.exit(0)
open(sys.argv[1] + "/ready", "w").close()
while True:
    time.sleep(0.05)
)PY");
  const fs::path logs = tmp / "logs";
  const std::vector<std::string> job = {"SLURM_JOB_ID=88", "TMPDIR=" + tmp.path().native()};
  auto attempt = [&](const std::string& job_id, const char* first, const char* last, const char* how) {
    const std::vector<std::string> e = {"SLURM_JOB_ID=" + job_id, "SLURM_RESTART_COUNT=1",
                                        "TMPDIR=" + tmp.path().native()};
    return run_zilk({"slurm-wrap", "--log-dir", logs.native(), "--system-metrics", "off", "--", "/usr/bin/python3",
                     (tmp / "train.py").native(), tmp.path().native(), first, last, how},
                    e);
  };

  // The first attempt, killed with its whole process group once it has
  // recorded steps 0-7; the writer was cut mid-line.
  const pid_t wrap = ::fork();
  if (wrap == 0) {
    ::setpgid(0, 0);
    ::freopen((tmp / "wrap.err").c_str(), "w", stderr);
    for (const std::string& v : job) ::putenv(const_cast<char*>(v.c_str()));
    ::execl(ZILK_EXE, ZILK_EXE, "slurm-wrap", "--log-dir", logs.c_str(), "--system-metrics", "off", "--",
            "/usr/bin/python3", (tmp / "train.py").c_str(), tmp.path().c_str(), "0", "8", "hang",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(wrap, wrap);
  const bool ready = eventually([&] {
    if (!fs::exists(tmp / "ready") || !fs::exists(logs)) return false;
    const fs::path run = only_run(logs);
    return !run.empty() && read_untimed_lines(run / "metrics.jsonl").size() >= 8;
  });
  ::kill(-wrap, SIGKILL);
  ::waitpid(wrap, nullptr, 0);
  ASSERT_TRUE(ready) << read_text(tmp / "wrap.err");
  const fs::path dir = only_run(logs);
  // (The engine got its SIGKILL too: nothing left it.)
  const std::string first_meta = read_text(dir / "run.meta");
  ASSERT_FALSE(fs::exists(dir / "summary.json"));
  {
    std::FILE* f = std::fopen((dir / "metrics.jsonl").c_str(), "a");
    std::fputs(R"({"step":8,"epoch":0,"pha)", f);
    std::fclose(f);
  }

  // Another job's requeue starts a run of its own.
  auto other = attempt("89", "0", "2", "finish");
  ASSERT_EQ(other.status, 0) << other.err;
  size_t runs = 0;
  for (const auto& e : fs::directory_iterator(logs)) runs += e.is_directory();
  EXPECT_EQ(runs, 2u);
  for (const auto& e : fs::directory_iterator(logs))
    if (e.path() != dir) fs::remove_all(e.path());

  auto second = attempt("88", "5", "12", "finish");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("zilk watch " + dir.native()), std::string::npos) << second.err;
  runs = 0;
  for (const auto& e : fs::directory_iterator(logs)) runs += e.is_directory();
  EXPECT_EQ(runs, 1u);

  // The files keep both attempts, whole lines only.
  const auto rows = read_untimed_lines(dir / "metrics.jsonl");
  std::vector<uint64_t> steps;
  core::JsonReader reader;
  for (const std::string& row : rows) {
    auto parsed = reader.read_metric_row(row);
    ASSERT_TRUE(parsed) << row;
    steps.push_back((*parsed)->step);
  }
  EXPECT_EQ(steps, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 5, 6, 7, 8, 9, 10, 11}));
  // Each attempt's RUN_STARTED and names, its rows, its end; the second's
  // RUN_RESUMED before its first row.
  const auto events = read_untimed_lines(dir / "events.jsonl");
  EXPECT_EQ(events.size(), 2u + 8u + 2u + 1u + 7u + 1u);
  EXPECT_NE(std::find(events.begin(), events.end(), R"({"type":"RUN_RESUMED","data":{"step":5}})"), events.end());
  // run.meta says where the second attempt's lines begin.
  auto attempts = store::read_run_meta(dir / "run.meta");
  ASSERT_OK(attempts);
  ASSERT_EQ(attempts->attempts.size(), 1u);
  const std::string file = read_text(dir / "metrics.jsonl");
  EXPECT_EQ(attempts->attempts[0].metrics_offset, file.find("{\"step\":5", file.find("{\"step\":5") + 1));
  // One run: its id and start kept, the restart counted; 12 steps shown.
  auto summary = store::read_summary(dir / "summary.json");
  ASSERT_OK(summary);
  EXPECT_EQ(summary->reason, core::FinishReason::Completed);
  EXPECT_EQ(summary->steps, 12u);
  EXPECT_NE(read_text(dir / "summary.json").find("\"restarts\": 1"), std::string::npos);
  auto before = store::parse_run_meta(first_meta);
  auto after = store::read_run_meta(dir / "run.meta");
  ASSERT_OK(before);
  ASSERT_OK(after);
  EXPECT_EQ(after->run_id, before->run_id);
  EXPECT_EQ(after->start_time_secs, before->start_time_secs);
  EXPECT_EQ(after->project, "demo");
  const std::string meta = read_text(dir / "run.meta");
  EXPECT_NE(meta.find("\"restart_count\": \"1\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"restarts\": 1"), std::string::npos) << meta;
  // Readers show one history: steps 0-11, each once, the second attempt's
  // values from step 5 on.
  auto csv = run_zilk({"export", "csv", dir.native()});
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::vector<std::string> shown;
  for (size_t at = csv.out.find('\n') + 1; at < csv.out.size(); at = csv.out.find('\n', at) + 1)
    shown.push_back(csv.out.substr(at, csv.out.find(',', at) - at));
  EXPECT_EQ(shown, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"})) << csv.out;
}

// One run of `zilk runs --json` under `logs` (the only one), as a document.
core::JsonValue listed_run(const fs::path& logs) {
  auto runs = run_zilk({"runs", "--json", "--log-dir", logs.native()});
  EXPECT_EQ(runs.status, 0) << runs.err;
  auto doc = core::json_value_from_text(runs.out.substr(0, runs.out.find('\n')));
  EXPECT_TRUE(doc && doc->is_object()) << runs.out;
  return doc && doc->is_object() ? std::move(*doc) : core::JsonValue(core::JsonValue::Object{});
}
double number_in(const core::JsonValue& doc, const char* key) {
  const core::JsonValue* v = doc.find(key);
  if (!v) return std::nan("");
  return v->is_double() ? v->as_double() : v->is_uint() ? static_cast<double>(v->as_uint()) : std::nan("");
}
std::string text_in(const core::JsonValue& doc, const char* key) {
  const core::JsonValue* v = doc.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// A requeued job's duration is the time it recorded. Its first attempt is
// killed outright, its files' times then moved two minutes back and its
// heartbeat saying it recorded for 30 s: as if it had recorded for 30 s and
// then waited in the queue. That wait counts neither while the second
// attempt records nor at the end, and the killed attempt's 30 s count in
// both. The second attempt stopped as `scontrol suspend` stops a job is
// suspended, not lost, and running again once continued.
TEST(SlurmWrap, ARequeuedRunsDurationIsTheTimeItRecorded) {
  TempDir tmp;
  zilk::testing::write_text(tmp / "train.py", R"PY(
import os, socket, struct, sys, time, msgpack
where, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["ZILK_SOCKET"])
def send(ev):
    body = msgpack.packb(ev, use_bin_type=True)
    s.sendall(struct.pack("<I", len(body)) + body)
send({"type": "RUN_STARTED", "data": {"run_id": os.urandom(16), "project": "demo", "config": {},
      "start_time_secs": time.time()}})
send({"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}})
for step in range(first, last):
    send({"type": "METRICS_BATCH", "data": {"step": step, "epoch": 0, "phase": "TRAIN", "values": [[0, 1.0]]}})
open(where + "/ready-" + str(first), "w").close()
while not os.path.exists(where + "/finish"):
    time.sleep(0.05)
send({"type": "RUN_FINISHED", "data": {"duration_secs": 2.0, "reason": "COMPLETED"}})
)PY");
  const fs::path logs = tmp / "logs";
  auto start = [&](const char* first, const char* last, bool requeued) {
    const pid_t wrap = ::fork();
    if (wrap == 0) {
      ::setpgid(0, 0);
      ::freopen((tmp / ("wrap-" + std::string(first) + ".err")).c_str(), "w", stderr);
      ::setenv("SLURM_JOB_ID", "91", 1);
      ::setenv("TMPDIR", tmp.path().c_str(), 1);
      if (requeued) ::setenv("SLURM_RESTART_COUNT", "1", 1);
      ::execl(ZILK_EXE, ZILK_EXE, "slurm-wrap", "--log-dir", logs.c_str(), "--system-metrics", "off", "--",
              "/usr/bin/python3", (tmp / "train.py").c_str(), tmp.path().c_str(), first, last,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(wrap, wrap);
    return wrap;
  };
  struct Group {
    pid_t pid;
    ~Group() {
      if (pid > 0) {
        ::kill(-pid, SIGCONT);
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  };
  auto heartbeat = [](const fs::path& dir) {
    auto beat = store::parse_heartbeat(read_text(dir / "heartbeat.json"));
    return beat ? *beat : store::Heartbeat{};
  };

  Group first{start("0", "5", false)};
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "ready-0"); })) << read_text(tmp / "wrap-0.err");
  const fs::path dir = only_run(logs);
  ASSERT_TRUE(eventually([&] { return read_lines(dir / "metrics.jsonl").size() >= 5; }));
  ::kill(-first.pid, SIGKILL);
  ::waitpid(first.pid, nullptr, 0);
  first.pid = 0;
  ASSERT_FALSE(fs::exists(dir / "summary.json"));
  // The killed attempt's heartbeat says how long it recorded.
  const store::Heartbeat killed = heartbeat(dir);
  ASSERT_TRUE(killed.recorded_secs) << read_text(dir / "heartbeat.json");
  EXPECT_LT(*killed.recorded_secs, 60);

  // Two minutes back; 30 s recorded.
  constexpr double kBack = 120, kRecorded = 30;
  zilk::testing::write_text(
      dir / "heartbeat.json",
      R"({"time_secs":)" + std::to_string(killed.time_secs - kBack) + R"(,"host":")" + killed.host +
          R"(","pid":)" + std::to_string(killed.pid) + R"(,"step":4,"steps":5,"recorded_secs":30})");
  {
    auto meta = core::json_value_from_text(read_text(dir / "run.meta"));
    ASSERT_TRUE(meta && meta->is_object());
    for (auto& [key, value] : meta->as_object())
      if (key == "start_time_secs") value = core::JsonValue(value.as_double() - kBack - kRecorded);
    ASSERT_OK(store::write_json(dir, "run.meta", *meta));
  }
  for (const char* name : {"metrics.jsonl", "events.jsonl", "heartbeat.json", "run.meta"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    const timespec then[2] = {{st.st_mtim.tv_sec - static_cast<time_t>(kBack), st.st_mtim.tv_nsec},
                              {st.st_mtim.tv_sec - static_cast<time_t>(kBack), st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), then, 0), 0) << name;
  }
  core::JsonValue run = listed_run(logs);
  EXPECT_EQ(text_in(run, "status"), "lost");
  // What the heartbeat says, and the seconds its logs were written after it
  // (at most ten).
  EXPECT_GE(number_in(run, "duration_secs"), kRecorded);
  EXPECT_LT(number_in(run, "duration_secs"), kRecorded + store::kHeartbeatEverySecs + 1);

  // The requeued job records into the same run.
  Group second{start("3", "8", true)};
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "ready-3"); })) << read_text(tmp / "wrap-3.err");
  ASSERT_EQ(only_run(logs), dir);
  ASSERT_TRUE(eventually([&] { return heartbeat(dir).pid != killed.pid && heartbeat(dir).pid != 0; }));
  // The 30 s and this attempt's few: far from the two minutes of the wait.
  run = listed_run(logs);
  EXPECT_EQ(text_in(run, "status"), "running");
  EXPECT_GE(number_in(run, "duration_secs"), kRecorded);
  EXPECT_LT(number_in(run, "duration_secs"), kRecorded + kBack / 2);

  // Suspended: every process of the job stopped.
  const pid_t engine = static_cast<pid_t>(heartbeat(dir).pid);
  ASSERT_EQ(::kill(-second.pid, SIGSTOP), 0);
  ASSERT_EQ(::kill(engine, SIGSTOP), 0);  // in a group of its own, if it is
  ASSERT_TRUE(eventually([&] { return process_state(engine) == 'T'; }));
  run = listed_run(logs);
  EXPECT_EQ(text_in(run, "status"), "suspended");
  EXPECT_GE(number_in(run, "duration_secs"), kRecorded);
  EXPECT_LT(number_in(run, "duration_secs"), kRecorded + kBack / 2);
  auto only_suspended = run_zilk({"runs", "--status", "suspended", "--log-dir", logs.native()});
  EXPECT_EQ(only_suspended.status, 0) << only_suspended.err;
  EXPECT_NE(only_suspended.out.find(dir.filename().native()), std::string::npos) << only_suspended.out;
  ASSERT_EQ(::kill(engine, SIGCONT), 0);
  ASSERT_EQ(::kill(-second.pid, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return process_state(engine) != 'T'; }));
  EXPECT_EQ(text_in(listed_run(logs), "status"), "running");

  // Finished: this attempt's own 2 s and the first one's 30.
  zilk::testing::write_text(tmp / "finish", "");
  int status = 0;
  ASSERT_EQ(::waitpid(second.pid, &status, 0), second.pid);
  second.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(tmp / "wrap-3.err");
  auto summary = store::read_summary(dir / "summary.json");
  ASSERT_OK(summary);
  EXPECT_GE(summary->duration_secs, kRecorded + 2);
  EXPECT_LT(summary->duration_secs, kRecorded + 2 + store::kHeartbeatEverySecs + 1);
  run = listed_run(logs);
  EXPECT_EQ(text_in(run, "status"), "COMPLETED");
  EXPECT_EQ(number_in(run, "duration_secs"), summary->duration_secs);
  // run.meta noted what the run had recorded when the second attempt began.
  auto meta = store::read_run_meta(dir / "run.meta");
  ASSERT_OK(meta);
  ASSERT_EQ(meta->attempts.size(), 1u);
  ASSERT_TRUE(meta->attempts[0].recorded_secs);
  EXPECT_GE(*meta->attempts[0].recorded_secs, kRecorded);
  EXPECT_LT(*meta->attempts[0].recorded_secs, kRecorded + store::kHeartbeatEverySecs + 1);
}

// A short training command connects, sends its whole run and exits before
// the engine wakes: the engine hears of the end and finds the connection
// waiting in the same wake-up, and records it rather than an empty run.
TEST(EngineCommand, ARunSentWhollyBeforeTheEngineWakesIsRecorded) {
  TempDir tmp;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const fs::path sock = tmp / "e.sock";
  const pid_t engine = ::fork();
  if (engine == 0) {
    ::freopen((tmp / "engine.err").c_str(), "w", stderr);
    ::close(report[1]);
    ::dup2(report[0], 3);
    ::execl(ZILK_EXE, ZILK_EXE, "engine", "--project", "p", "--socket", sock.c_str(), "--log-dir",
            (tmp / "logs").c_str(), "--system-metrics", "off", "--supervisor-fd", "3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(report[0]);
  core::Fd c;
  ASSERT_TRUE(eventually([&] { return connect_once(sock, c); })) << read_text(tmp / "engine.err");
  // The wrapper's probe: a connection that sends nothing. The engine has
  // let it go (closed its end) before it is stopped.
  ASSERT_EQ(::shutdown(c.get(), SHUT_WR), 0);
  ASSERT_TRUE(closed_by_peer(c)) << read_text(tmp / "engine.err");
  c = core::Fd();
  ::kill(engine, SIGSTOP);
  ASSERT_EVENTUALLY(process_state(engine) == 'T');
  {
    auto conn = ingest::connect(sock);
    ASSERT_TRUE(conn);
    send(*conn, frame(registered_msg({{0, "loss"}})));
    for (uint64_t s = 0; s < 3; ++s) send(*conn, frame(batch_msg(s, {{0, 0.5}})));
    send(*conn, frame(finished_msg(1.0)));
  }
  ASSERT_EQ(::write(report[1], "exit 0\n", 7), 7);
  ::close(report[1]);
  ::kill(engine, SIGCONT);
  int status = 0;
  ::waitpid(engine, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(tmp / "engine.err");
  const fs::path dir = only_run(tmp / "logs");
  EXPECT_EQ(read_untimed_lines(dir / "metrics.jsonl").size(), 3u);
  auto summary = store::read_summary(dir / "summary.json");
  ASSERT_OK(summary);
  EXPECT_EQ(summary->reason, core::FinishReason::Completed);
  EXPECT_EQ(summary->steps, 3u);
}

// Continuing a run by hand: the newest of a project that did not complete,
// a directory or an id; a run still being recorded, or one that is not
// there, is refused.
TEST(EngineCommand, ResumeContinuesTheRunAskedForOrRefuses) {
  TempDir tmp;
  const fs::path logs = tmp / "logs";
  auto record = [&](const std::vector<std::string>& extra, uint64_t first, uint64_t last,
                    const std::string& reason = "INTERRUPTED") {
    std::vector<std::string> args = {"engine", "--project", "p", "--socket", (tmp / "e.sock").native(),
                                     "--log-dir", logs.native(), "--system-metrics", "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcResult r;
    std::thread engine([&] { r = run_zilk(args); });
    core::Fd c;
    if (eventually([&] { return connect_once(tmp / "e.sock", c); })) {
      send(c, frame(registered_msg({{0, "loss"}})));
      for (uint64_t s = first; s < last; ++s) send(c, frame(batch_msg(s, {{0, 1.0}})));
      send(c, frame(finished_msg(1.0, reason)));
    }
    engine.join();
    return r;
  };
  // Nothing to continue yet: the first attempt records a new run.
  auto fresh = record({"--resume", "latest"}, 0, 10);
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const fs::path dir = only_run(logs);
  auto id = store::read_run_meta(dir / "run.meta");
  ASSERT_OK(id);
  for (const std::string& what : {std::string("latest"), dir.native(), dir.filename().native(), id->run_id.to_string()}) {
    SCOPED_TRACE(what);
    auto again = record({"--resume", what}, 8, 12);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(only_run(logs), dir);
  }
  auto summary = store::read_summary(dir / "summary.json");
  ASSERT_OK(summary);
  EXPECT_EQ(summary->steps, 12u);  // 0-7, then 8-11 four times over
  EXPECT_NE(read_text(dir / "summary.json").find("\"restarts\": 4"), std::string::npos);
  EXPECT_EQ(read_untimed_lines(dir / "metrics.jsonl").size(), 10u + 4 * 4);  // every attempt's rows, kept

  // A run that completed is continued only when named; "latest" then
  // starts a new run.
  ASSERT_EQ(record({"--resume", dir.native()}, 12, 13, "COMPLETED").status, 0);
  auto after = record({"--resume", "latest"}, 0, 2);
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 2);

  // A run whose recorder lives (this process's heartbeat, just now).
  fs::remove(dir / "summary.json");
  zilk::testing::write_text(dir / "heartbeat.json",
                            "{\"time_secs\": " + std::to_string(store::wall_clock_secs()) + ", \"host\": \"" +
                                store::host_name() + "\", \"pid\": " + std::to_string(::getpid()) + ", \"step\": 3}");
  const std::string rows = read_text(dir / "metrics.jsonl");
  struct Refused {
    std::string what, says;
  };
  for (const Refused& r : {Refused{dir.native(), "is still being recorded (by process " + std::to_string(::getpid())},
                           Refused{"no-such-run", "no run \"no-such-run\" to resume"},
                           Refused{"0b7f1c1e-0000-4000-8000-000000000000", "to resume: not a run directory"}}) {
    SCOPED_TRACE(r.what);
    auto refused = run_zilk({"engine", "--project", "p", "--socket", (tmp / "r.sock").native(), "--log-dir",
                             logs.native(), "--resume", r.what});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(r.says), std::string::npos) << refused.err;
  }
  EXPECT_EQ(read_text(dir / "metrics.jsonl"), rows);  // untouched
  EXPECT_FALSE(fs::exists(tmp / "r.sock"));
}

// A tmpfs of `bytes` mounted at `at` for the test's life (mounting needs
// root: without it, mounted() is false), with a file of its own that takes
// the room it is told to.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, size_t bytes) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::geteuid() == 0 &&
               std::system(("mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs " + at.native() +
                            " 2>/dev/null").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) (void)!std::system(("umount -l " + at_.native()).c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

  // Takes all the room there is, but `room` bytes (whole pages).
  void fill(size_t room = 0) {
    core::Fd fd(::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd) << std::strerror(errno);
    const std::string piece(4096, 'x');
    while (::write(fd.get(), piece.data(), piece.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
    const auto size = static_cast<size_t>(fs::file_size(filler()));
    ASSERT_GE(size, room);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size - room)), 0) << std::strerror(errno);
  }
  // Gives all its room back.
  void empty() { fs::remove(filler()); }

 private:
  fs::path filler() const { return at_ / "filler"; }
  fs::path at_;
  bool mounted_ = false;
};

// How many events the engine was sent, and how it was told the run ended.
struct Sent {
  uint64_t batches = 0;  // steps 0, 1, ... of two metrics, none of which alerts
  std::string reason = "COMPLETED";
};

// A number of summary.json (nothing when absent).
std::optional<uint64_t> summary_count(const fs::path& dir, std::string_view key) {
  auto doc = core::json_value_from_text(read_text(dir / "summary.json"));
  const core::JsonValue* v = doc ? doc->find(key) : nullptr;
  return v && v->is_uint() ? std::optional<uint64_t>(v->as_uint()) : std::nullopt;
}

// A run directory against what its engine was sent (one METRICS_REGISTERED,
// the batches, one RUN_FINISHED): every line is whole; a summary, when there
// is one, counts what each file lacks, exactly, and `zilk runs` says the same
// and never lists a finished run with more steps than rows without the rows
// it lost.
void expect_losses_exact(const fs::path& dir, const Sent& sent) {
  const auto events = read_untimed_lines(dir / "events.jsonl");
  const auto rows = read_untimed_lines(dir / "metrics.jsonl");
  std::set<uint64_t> event_steps, row_steps;
  for (const auto& l : events) {
    auto e = core::event_from_json(l);
    ASSERT_TRUE(e) << l;
    ASSERT_FALSE(e->is<core::Alert>()) << l;
    if (const auto* b = e->get_if<core::MetricsBatch>()) event_steps.insert(b->step);
  }
  for (const auto& l : rows) {
    auto r = core::metric_record_from_json(l);
    ASSERT_TRUE(r) << l;
    row_steps.insert(r->step);
  }
  uint64_t lost_records = 0;
  for (uint64_t s = 0; s < sent.batches; ++s) lost_records += !event_steps.count(s) || !row_steps.count(s);
  const bool registered = !events.empty() && events.front().rfind(R"({"type":"METRICS_REGISTERED")", 0) == 0;
  const bool finished = !events.empty() && events.back().rfind(R"({"type":"RUN_FINISHED")", 0) == 0;
  lost_records += !registered + !finished;
  EXPECT_EQ(row_steps.size(), rows.size());
  if (!fs::exists(dir / "summary.json")) return;
  auto summary = store::read_summary(dir / "summary.json");
  ASSERT_OK(summary);
  EXPECT_EQ(core::wire_value(summary->reason), sent.reason);
  EXPECT_EQ(summary->steps, sent.batches);
  EXPECT_EQ(summary->dropped, lost_records);
  EXPECT_EQ(summary_count(dir, "dropped_rows"), sent.batches - rows.size());
  EXPECT_EQ(summary_count(dir, "dropped_events"), sent.batches + 2 - events.size());

  auto runs = zilk::testing::run_zilk({"runs", "--json", "--log-dir", dir.parent_path().native()});
  ASSERT_EQ(runs.status, 0) << runs.err;
  auto listed = core::json_value_from_text(runs.out.substr(0, runs.out.find('\n')));
  ASSERT_OK(listed);
  EXPECT_EQ(core::to_json_compact(*listed->find("status")), "\"" + sent.reason + "\"");
  EXPECT_EQ(core::to_json_compact(*listed->find("dropped_rows")), std::to_string(sent.batches - rows.size()));
  EXPECT_EQ(core::to_json_compact(*listed->find("dropped_events")),
            std::to_string(sent.batches + 2 - events.size()));
  if (rows.size() < sent.batches) {
    auto table = zilk::testing::run_zilk({"runs", "--log-dir", dir.parent_path().native()});
    EXPECT_NE(table.out.find(std::to_string(sent.batches - rows.size()) + " rows"), std::string::npos) << table.out;
  }
}

std::string batches(uint64_t from, uint64_t to) {
  std::string bytes;
  for (uint64_t step = from; step < to; ++step) bytes += frame(batch_msg(step, {{0, 0.5}, {1, 0.25}}));
  return bytes;
}

// A disk that fills for a while: the writer loses what it cannot keep,
// counts it, says so once, and writes again once there is room; no line is
// left cut in two.
TEST(EngineCommand, AFullDiskThatFreesUpLosesOnlyWhileFull) {
  TempDir tmp;
  SmallDisk disk(tmp / "logs", 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  {
    EngineProcess engine(tmp);
    auto conn = engine.connect();
    // Leave a little room, then send more than fits.
    std::string filler(200 * 1024, 'x');
    zilk::testing::write_text(tmp / "logs" / "filler", filler);
    std::string bytes = frame(registered_msg({{0, "loss"}, {1, "acc"}}));
    for (uint64_t step = 0; step < 2000; ++step) bytes += frame(batch_msg(step, {{0, 0.5}, {1, 0.25}}));
    send(conn, bytes);
    ASSERT_EVENTUALLY(engine.err().find("run records are being lost") != std::string::npos) << engine.err();
    EXPECT_NE(engine.err().find("No space left on device"), std::string::npos) << engine.err();
    fs::remove(tmp / "logs" / "filler");
    // The writer tries again only after its back-off, and only when a
    // record comes: a batch every 50 ms until it says it writes again
    // (each is kept or counted lost, like the rest).
    uint64_t step = 2000;
    ASSERT_TRUE(eventually(
        [&] {
          send(conn, frame(batch_msg(step++, {{0, 0.5}, {1, 0.25}})));
          return engine.err().find("is being written again") != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50)))
        << engine.err();
    // What comes once it writes again is kept.
    bytes.clear();
    const uint64_t sent = step + 100;
    for (; step < sent; ++step) bytes += frame(batch_msg(step, {{0, 0.5}, {1, 0.25}}));
    send(conn, bytes + frame(finished_msg(1.0)));
    conn = core::Fd();
    EXPECT_EQ(engine.wait(), 0) << engine.err();
    const fs::path dir = engine.run_dir();
    const auto events = read_untimed_lines(dir / "events.jsonl");
    const auto rows = read_untimed_lines(dir / "metrics.jsonl");
    for (const auto& l : events) ASSERT_TRUE(core::event_from_json(l)) << l;
    for (const auto& l : rows) ASSERT_TRUE(core::metric_record_from_json(l)) << l;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), R"({"type":"RUN_FINISHED","data":{"duration_secs":1.0,"reason":"COMPLETED"}})");
    EXPECT_NE(events[events.size() - 2].find("\"step\":" + std::to_string(sent - 1) + ","), std::string::npos);
    auto summary = store::read_summary(dir / "summary.json");
    ASSERT_OK(summary);
    EXPECT_GT(summary->dropped, 0u);
    // Every event sent is either wholly kept (its line and its row) or
    // counted; the two that have no row are kept.
    EXPECT_EQ(rows.size() + 2 + summary->dropped, sent + 2) << engine.err();
    EXPECT_GE(events.size(), rows.size() + 2);
    // And each file's losses are its own.
    expect_losses_exact(dir, Sent{sent});
  }
}

// A disk that is full when the run ends: the end of the run (its
// RUN_FINISHED line and summary.json) is tried again until there is room,
// for a few seconds; what was lost meanwhile is counted, file by file.
TEST(EngineCommand, TheEndOfARunOnAFullDiskIsWrittenOnceThereIsRoom) {
  TempDir tmp;
  SmallDisk disk(tmp / "logs", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  EngineProcess engine(tmp);
  auto conn = engine.connect();
  send(conn, frame(registered_msg({{0, "loss"}, {1, "acc"}})) + batches(0, 100));
  ASSERT_EVENTUALLY(read_untimed_lines(engine.run_dir() / "metrics.jsonl").size() == 100);
  disk.fill();
  const Sent sent{3000};
  send(conn, batches(100, sent.batches) + frame(finished_msg(1.0)));
  conn = core::Fd();
  ASSERT_EVENTUALLY(engine.err().find("summary cannot be written yet") != std::string::npos) << engine.err();
  disk.empty();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  const fs::path dir = engine.run_dir();
  ASSERT_TRUE(fs::exists(dir / "summary.json")) << engine.err();
  EXPECT_EQ(read_untimed_lines(dir / "events.jsonl").back(),
            R"({"type":"RUN_FINISHED","data":{"duration_secs":1.0,"reason":"COMPLETED"}})");
  expect_losses_exact(dir, sent);
}

// A disk that stays full to the end: once the end's grace is over, the
// heartbeat (which a finished run no longer needs) gives its room to the
// summary, which counts what the logs lost; with no room even for that, the
// engine says it could not record the run's end, naming the file and why,
// and exits 1. Either way `zilk runs` never calls the run COMPLETED with
// more steps than rows without saying how many rows it lost.
TEST(EngineCommand, ADiskThatStaysFullAtTheEndGetsTheSummaryIfItFits) {
  struct Case {
    const char* name;
    bool heartbeat;  // left in place
  };
  for (const Case& c : {Case{"the heartbeat's room", true}, Case{"no room at all", false}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    SmallDisk disk(tmp / "logs", 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    EngineProcess engine(tmp);
    auto conn = engine.connect();
    send(conn, frame(registered_msg({{0, "loss"}, {1, "acc"}})) + batches(0, 100));
    ASSERT_EVENTUALLY(read_untimed_lines(engine.run_dir() / "metrics.jsonl").size() == 100);
    const fs::path dir = engine.run_dir();
    ASSERT_TRUE(fs::exists(dir / "heartbeat.json"));
    do {
      if (!c.heartbeat) fs::remove(dir / "heartbeat.json");
      disk.fill();
    } while (!c.heartbeat && fs::exists(dir / "heartbeat.json"));
    const Sent sent{4000};
    send(conn, batches(100, sent.batches) + frame(finished_msg(1.0)));
    conn = core::Fd();
    const int status = engine.wait();
    if (c.heartbeat) {
      EXPECT_EQ(status, 0) << engine.err();
      ASSERT_TRUE(fs::exists(dir / "summary.json")) << engine.err();
      EXPECT_FALSE(fs::exists(dir / "heartbeat.json"));
    } else {
      EXPECT_EQ(status, 1) << engine.err();
      EXPECT_FALSE(fs::exists(dir / "summary.json"));
      EXPECT_NE(engine.err().find("zilk: cannot record the end of the run: io error: " + (dir / "summary.json").native() +
                                  ": No space left on device (os error 28)"),
                std::string::npos)
          << engine.err();
      auto runs = zilk::testing::run_zilk({"runs", "--json", "--log-dir", (tmp / "logs").native()});
      EXPECT_EQ(runs.out.find("COMPLETED"), std::string::npos) << runs.out;
    }
    expect_losses_exact(dir, sent);
  }
}

// Processes whose command line mentions `needle` (the engine of a socket).
std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(SlurmWrap, StopSignalIsForwardedAndEverythingIsCleanedUp) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    zilk::testing::write_text(tmp / "train.py", R"PY(
import os, signal, socket, struct, sys, time, msgpack
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["ZILK_SOCKET"])
def send(ev):
    body = msgpack.packb(ev, use_bin_type=True)
    s.sendall(struct.pack("<I", len(body)) + body)
send({"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}})
send({"type": "METRICS_BATCH", "data": {"step": 0, "epoch": 0, "phase": "TRAIN", "values": [[0, 1.0]]}})
def stop(sig, frame):
    with open(sys.argv[1] + "/got-signal", "w") as f:
        f.write(str(sig))
    sys.exit(7)
signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGHUP, stop)
with open(sys.argv[1] + "/pid.tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(sys.argv[1] + "/pid.tmp", sys.argv[1] + "/pid")
while True:
    time.sleep(0.05)
)PY");
    const auto sock = tmp / "w.sock";
    const pid_t wrap = ::fork();
    if (wrap == 0) {
      ::freopen((tmp / "wrap.err").c_str(), "w", stderr);
      ::execl(ZILK_EXE, ZILK_EXE, "slurm-wrap", "--socket", sock.c_str(), "--log-dir", (tmp / "logs").c_str(), "--",
              "/usr/bin/python3", (tmp / "train.py").c_str(), tmp.path().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "pid"); })) << read_text(tmp / "wrap.err");
    const pid_t training = std::stoi(read_text(tmp / "pid"));
    ::kill(wrap, sig);
    int status = 0;
    const bool ended =
        eventually([&] { return ::waitpid(wrap, &status, WNOHANG) == wrap; }, std::chrono::seconds(20));
    if (!ended) {  // never hang the suite: clean up and fail
      ::kill(training, SIGKILL);
      ::kill(wrap, SIGKILL);
      ::waitpid(wrap, &status, 0);
      FAIL() << "slurm-wrap did not end after the signal";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7) << read_text(tmp / "wrap.err");  // the training command's status
    EXPECT_EQ(read_text(tmp / "got-signal"), std::to_string(sig));
    EXPECT_NE(::kill(training, 0), 0);
    EXPECT_TRUE(processes_mentioning(sock.native()).empty());
    EXPECT_FALSE(fs::exists(sock));
    fs::path run_dir;
    for (const auto& e : fs::directory_iterator(tmp / "logs")) run_dir = e.path();
    auto summary = store::read_summary(run_dir / "summary.json");
    ASSERT_OK(summary);
    EXPECT_EQ(summary->reason, core::FinishReason::Interrupted);
    EXPECT_EQ(summary->steps, 1u);
    EXPECT_EQ(read_untimed_lines(run_dir / "events.jsonl").size(), 2u);
  }
}

// A stop signal reaches the training command once, whoever it was sent
// to: one sent to the job's whole process group (Ctrl-C at a terminal,
// `kill -INT -PGID`, SLURM signalling every process) is not passed on by
// the wrapper, one sent to the wrapper alone is. The wrapper is held
// stopped while the group's signal reaches the others, so that a copy it
// forwarded would come after the training took the first.
TEST(SlurmWrap, AStopSignalReachesTheTrainingOnce) {
  TempDir tmp;
  zilk::testing::write_text(tmp / "train.py", R"PY(
import os, signal, socket, struct, sys, time, msgpack
out = sys.argv[1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["ZILK_SOCKET"])
def send(ev):
    body = msgpack.packb(ev, use_bin_type=True)
    s.sendall(struct.pack("<I", len(body)) + body)
def batch(step):
    send({"type": "METRICS_BATCH", "data": {"step": step, "epoch": 0, "phase": "TRAIN", "values": [[0, 1.0]]}})
send({"type": "METRICS_REGISTERED", "data": {"names": [[0, "loss"]]}})
batch(0)
got = []
def on_signal(sig, frame):
    got.append(sig)
    with open(out + "/signals", "a") as f:
        f.write("%d\n" % sig)
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(sig, on_signal)
open(out + "/ready", "w").close()
while not got:
    time.sleep(0.01)
# A checkpoint being saved without a word for a while, then logged, long
# past the wrapper's wait for its witness: a second copy of the signal
# would come meanwhile.
time.sleep(float(sys.argv[2]))
until, step = time.monotonic() + 1.0, 1
while time.monotonic() < until:
    batch(step)
    step += 1
    time.sleep(0.05)
send({"type": "RUN_FINISHED", "data": {"duration_secs": 1.0, "reason": "INTERRUPTED"}})
)PY");
  struct Case {
    const char* what;
    int sig;
    const char* name;
    bool job_wide;
    const char* silent = "0";  // seconds the training says nothing after the signal
  };
  const Case cases[] = {
      {"SIGINT to the process group", SIGINT, "SIGINT", true},
      {"SIGHUP to the process group", SIGHUP, "SIGHUP", true},
      {"SIGTERM to the process group", SIGTERM, "SIGTERM", true},
      {"SIGTERM to the wrapper alone", SIGTERM, "SIGTERM", false},
      // The recorder waits for the training as long as it runs, not for a
      // fixed silence.
      {"SIGTERM to the group, then a long silence", SIGTERM, "SIGTERM", true, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp / "logs");
    fs::remove(tmp / "ready");
    fs::remove(tmp / "signals");
    const pid_t wrap = ::fork();
    if (wrap == 0) {
      ::setpgid(0, 0);
      ::freopen((tmp / "wrap.err").c_str(), "w", stderr);
      ::execl(ZILK_EXE, ZILK_EXE, "slurm-wrap", "--log-dir", (tmp / "logs").c_str(), "--system-metrics", "off", "--",
              "/usr/bin/python3", (tmp / "train.py").c_str(), tmp.path().c_str(), c.silent, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(wrap, wrap);
    struct Reap {  // never leave the job behind
      pid_t group;
      bool done = false;
      ~Reap() {
        if (!done) {
          ::kill(-group, SIGKILL);
          ::waitpid(group, nullptr, 0);
        }
      }
    } reap{wrap};
    ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "ready"); })) << read_text(tmp / "wrap.err");
    if (c.job_wide) {
      ASSERT_EQ(::kill(wrap, SIGSTOP), 0);
      ASSERT_EVENTUALLY(process_state(wrap) == 'T');
      ASSERT_EQ(::kill(-wrap, c.sig), 0);
      ASSERT_EVENTUALLY(!read_lines(tmp / "signals").empty());
      ASSERT_EQ(::kill(wrap, SIGCONT), 0);
    } else {
      ASSERT_EQ(::kill(wrap, c.sig), 0);
    }
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(wrap, &status, WNOHANG) == wrap; }, std::chrono::seconds(20)))
        << "slurm-wrap did not end after the signal";
    reap.done = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_text(tmp / "wrap.err");
    EXPECT_EQ(read_lines(tmp / "signals"), std::vector<std::string>{std::to_string(c.sig)});
    // The engine took it too (from the group, or from the wrapper), and
    // kept what came after it.
    const fs::path dir = only_run(tmp / "logs");
    const std::string summary = read_text(dir / "summary.json");
    EXPECT_NE(summary.find(std::string("\"signal\": \"") + c.name + "\""), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"reason\": \"INTERRUPTED\""), std::string::npos) << summary;
    EXPECT_GT(read_untimed_lines(dir / "metrics.jsonl").size(), 2u);
    EXPECT_EQ(read_untimed_lines(dir / "events.jsonl").back(),
              R"({"type":"RUN_FINISHED","data":{"duration_secs":1.0,"reason":"INTERRUPTED"}})");
  }
}

// The channel between the wrapper and its engine, from the engine's side:
// its run directory once it listens, each stop signal it takes; or why it
// cannot start, said there and not printed.
TEST(EngineCommand, TellsItsSupervisorItsRunItsSignalsOrWhyItCannotStart) {
  TempDir tmp;
  zilk::testing::write_text(tmp / "not-a-dir", "x");
  auto engine_with_channel = [&](const fs::path& logs, core::Fd& ours) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = core::Fd(sv[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::freopen((tmp / "engine.err").c_str(), "w", stderr);
      ::dup2(sv[1], 3);
      ::execl(ZILK_EXE, ZILK_EXE, "engine", "--project", "p", "--socket", (tmp / "e.sock").c_str(), "--log-dir",
              logs.c_str(), "--system-metrics", "off", "--supervisor-fd", "3", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sv[1]);
    return pid;
  };
  // The next line the engine writes (bounded wait).
  auto line_from = [](const core::Fd& fd) {
    std::string out;
    char ch;
    pollfd p{fd.get(), POLLIN, 0};
    while (::poll(&p, 1, 10'000) == 1 && ::read(fd.get(), &ch, 1) == 1 && ch != '\n') out += ch;
    return out;
  };
  {
    SCOPED_TRACE("it records");
    core::Fd channel;
    const pid_t pid = engine_with_channel(tmp / "logs", channel);
    const std::string run = line_from(channel);
    EXPECT_EQ(run, "run " + only_run(tmp / "logs").native());
    ::kill(pid, SIGHUP);
    EXPECT_EQ(line_from(channel), "signal 1");
    ::kill(pid, SIGINT);  // a second one is told too
    EXPECT_EQ(line_from(channel), "signal 2");
    ASSERT_EQ(::write(channel.get(), "exit 0\n", 7), 7);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGHUP) << status;
  }
  {
    SCOPED_TRACE("it cannot start");
    core::Fd channel;
    const pid_t pid = engine_with_channel(tmp / "not-a-dir", channel);
    EXPECT_EQ(line_from(channel), "error cannot create the run directory under " + (tmp / "not-a-dir").native() +
                                      ": Not a directory (os error 20)");
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(read_text(tmp / "engine.err"), "");
    EXPECT_FALSE(fs::exists(tmp / "e.sock"));
  }
}

}  // namespace
}  // namespace sidecar_test
}  // namespace zilk::cli

namespace zilk::cli {
namespace sidecar_test {
namespace {

// One recording script, played through the in-process engine and sent to
// `zilk engine` over its socket as the same event stream: both give the
// same events.jsonl, metrics.jsonl and summary.json, ids, start and
// duration aside.
struct Op {
  enum Kind { Emit, Epoch, Phase, Register } kind;
  std::vector<std::pair<size_t, double>> values;  // Emit: (name index, value)
  uint32_t epoch = 0;
  core::Phase phase = core::Phase::Train;
  std::string name{};  // Register
};

struct Script {
  const char* what;
  std::vector<std::string> metrics;  // registered at start, each watched
  std::vector<Op> ops;
  core::FinishReason end;
};

Op emit(std::vector<std::pair<size_t, double>> values) { return {Op::Emit, std::move(values)}; }

std::string normalised(std::string text) {
  for (const char* key : {"\"run_id\":", "\"start_time_secs\":", "\"duration_secs\":", "\"run_id\": ",
                          "\"start_time_secs\": ", "\"duration_secs\": ", "\"time\":"}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const size_t from = at + std::strlen(key);
      const size_t to = text.find_first_of(",}\n", from);
      text.replace(from, to - from, "X");
    }
  }
  return text;
}

std::string started_as(const core::Uuid& id, const std::string& project, double start) {
  Mp m;
  m.map(2).str("type").str("RUN_STARTED").str("data").map(4);
  m.str("run_id").bin(std::string(reinterpret_cast<const char*>(id.bytes.data()), 16));
  m.str("project").str(project).str("config").map(1).str("lr").dbl(0.001).str("start_time_secs").dbl(start);
  return m.bytes();
}

std::string batch_as(uint64_t step, uint32_t epoch, core::Phase phase,
                     const std::vector<std::pair<core::MetricId, double>>& values) {
  Mp m;
  m.map(2).str("type").str("METRICS_BATCH").str("data").map(4);
  m.str("step").uint(step).str("epoch").uint(epoch).str("phase").str(std::string(core::wire_name(phase)));
  m.str("values").array(static_cast<uint32_t>(values.size()));
  for (auto [id, v] : values) m.array(2).uint(id.value).dbl(v);
  return m.bytes();
}

TEST(Recording, BothPathsWriteTheSameRun) {
  std::vector<Op> calm_then_spikes;
  for (int s = 0; s < 30; ++s)
    calm_then_spikes.push_back(emit({{0, 1.0 + 0.01 * (s % 7)}, {1, 0.5 + 0.001 * s}}));
  calm_then_spikes.push_back(emit({{0, 50.0}, {1, 0.5}}));                 // a spike
  calm_then_spikes.push_back(emit({{0, std::nan("")}, {1, 0.5}}));         // NaN
  calm_then_spikes.push_back({Op::Epoch, {}, 1});
  calm_then_spikes.push_back({Op::Phase, {}, 0, core::Phase::Eval});
  calm_then_spikes.push_back(emit({{1, 0.25}, {0, 0.75}, {1, 0.125}}));     // a name twice
  std::vector<Op> wide;  // more values than a batch is laid out with
  for (int s = 0; s < 5; ++s) {
    std::vector<std::pair<size_t, double>> values;
    for (size_t i = 0; i < 20; ++i) values.emplace_back(i % 3, 0.1 * static_cast<double>(s) + static_cast<double>(i));
    wide.push_back(emit(values));
  }
  std::vector<Op> late = {emit({{0, 1.0}}), {Op::Register, {}, 0, core::Phase::Train, "late/name"},
                          emit({{0, 1.5}, {3, 2.5}}), emit({{3, -0.0}, {0, 1e-300}})};
  const std::vector<Script> scripts = {
      {"spikes, NaN, epoch and phase", {"loss", "acc"}, calm_then_spikes, core::FinishReason::Completed},
      {"wide batches", {"a", "b", "c"}, wide, core::FinishReason::Interrupted},
      {"a name registered midway", {"loss", "x", "y"}, late, core::FinishReason::Failed},
      {"nothing but the start and the end", {}, {}, core::FinishReason::Completed},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.what);
    TempDir tmp;
    // In process.
    const fs::path in_dir = tmp / "in";
    fs::create_directories(in_dir);
    engine::RunConfig cfg("p", in_dir);
    cfg.metrics = script.metrics;
    cfg.config = core::JsonValue::object_sorted({{"lr", 0.001}});
    auto run = engine::Engine::start(std::move(cfg));
    ASSERT_TRUE(run) << run.error().to_string();
    std::vector<core::MetricId> ids;
    for (const auto& name : script.metrics) ids.push_back(run->register_metric(name));
    std::string stream = frame(started_as(run->run_id(), "p", run->start_time_secs()));
    {
      Mp m;
      m.map(2).str("type").str("METRICS_REGISTERED").str("data").map(1).str("names").array(
          static_cast<uint32_t>(ids.size()));
      for (size_t i = 0; i < ids.size(); ++i) m.array(2).uint(ids[i].value).str(script.metrics[i]);
      if (!ids.empty()) stream += frame(m.bytes());
    }
    for (const Op& op : script.ops) {
      switch (op.kind) {
        case Op::Emit: {
          std::vector<std::pair<core::MetricId, double>> values;
          for (auto [i, v] : op.values) values.emplace_back(ids.at(i), v);
          stream += frame(batch_as(run->step(), run->epoch(), run->phase(), values));
          ASSERT_FALSE(run->emit(values));
          break;
        }
        case Op::Epoch: run->set_epoch(op.epoch); break;
        case Op::Phase: run->set_phase(op.phase); break;
        case Op::Register: {
          ids.push_back(run->register_metric(op.name));
          stream += frame(registered_msg({{ids.back().value, op.name}}));
          break;
        }
      }
    }
    ASSERT_OK(run->finish_with(script.end));
    Mp fin;
    fin.map(2).str("type").str("RUN_FINISHED").str("data").map(2);
    fin.str("duration_secs").dbl(1.0).str("reason").str(std::string(core::wire_name(script.end)));
    stream += frame(fin.bytes());

    // Over the socket.
    EngineProcess engine(tmp);
    {
      auto conn = engine.connect();
      send(conn, stream);
    }
    ASSERT_EQ(engine.wait(), 0) << engine.err();
    const fs::path side_dir = engine.run_dir();
    for (const char* file : {"events.jsonl", "metrics.jsonl", "summary.json", "config.json"}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(normalised(read_text(side_dir / file)), normalised(read_text(in_dir / file)));
    }
    EXPECT_EQ(store::read_run_meta(side_dir / "run.meta")->run_id, run->run_id());
  }
}

// A log directory every user of the machine can write into (mode 1777, as
// /tmp), where the other user (kOtherUser) plants what they like, and the
// user's own runs of project "p" recorded there.
class SharedLogDir {
 public:
  SharedLogDir() {
    ::chmod(tmp_.path().c_str(), 0755);
    ::mkdir(logs_.c_str(), 0700);
    ::chmod(logs_.c_str(), 01777);
    // A directory of the other user's, outside the log directory.
    ::mkdir(theirs_.c_str(), 0755);
    ::chown(theirs_.c_str(), zilk::testing::kOtherUser, zilk::testing::kOtherUser);
  }
  const TempDir& tmp() const { return tmp_; }
  const fs::path& logs() const { return logs_; }
  const fs::path& theirs() const { return theirs_; }

  // One attempt of `zilk engine --project p` with `args` and `env`, whose
  // client (if the engine listens) starts the run with a config, sends
  // steps [first, last) and ends it with `reason`.
  ProcResult record(const std::vector<std::string>& args, const std::vector<std::string>& env, uint64_t first,
                    uint64_t last, const std::string& reason = "INTERRUPTED") const {
    const fs::path sock = tmp_ / "e.sock";
    std::vector<std::string> argv = {"engine", "--project", "p", "--socket", sock.native(),
                                     "--log-dir", logs_.native(), "--system-metrics", "off"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcResult r;
    std::atomic<bool> done{false};
    std::thread engine([&] {
      r = run_zilk(argv, env);
      done = true;
    });
    core::Fd c;
    if (eventually([&] { return done || connect_once(sock, c); }) && c) {
      send(c, frame(started_msg(store::wall_clock_secs(), "p")) + frame(registered_msg({{0, "loss"}})));
      for (uint64_t s = first; s < last; ++s) send(c, frame(batch_msg(s, {{0, 1.0}})));
      send(c, frame(finished_msg(1.0, reason)));
    }
    engine.join();
    return r;
  }

 private:
  TempDir tmp_;
  fs::path logs_ = tmp_ / "shared";
  fs::path theirs_ = tmp_ / "theirs";
};

// Writes a run at `dir` (made here): project "p", newer than any other,
// recorded by SLURM job 77, never finished.
bool write_newest_run(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  zilk::testing::write_text(dir / "run.meta", R"({"run_id": "6a0e2b1c-3d4f-4a5b-8c6d-7e8f90a1b2c3", "project": "p",
                                                 "start_time_secs": 4000000000, "mode": "sidecar",
                                                 "slurm": {"job_id": "77"}})");
  zilk::testing::write_text(dir / "metrics.jsonl", R"({"step":0,"epoch":0,"phase":"TRAIN","values":{"loss":9}})"
                                                   "\n");
  return fs::exists(dir / "metrics.jsonl");
}

// The names in `dir` and what each holds.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename()] = read_text(e.path());
  return files;
}

// In a shared log directory, a run another user planted, newest of the
// project and naming the same SLURM job, is passed over with a warning
// naming it (as is their link to a run, of theirs or of the user's own
// elsewhere), and the user's own run is continued; nothing of theirs is
// written.
TEST(SharedLogDirectory, AnotherUsersRunIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's run needs root to make";
  enum class Plant { TheirRun, TheirLinkToTheirRun, TheirLinkToYourRun };
  struct Case {
    const char* what;
    std::vector<std::string> args, env;
    Plant plant;
  };
  const std::vector<std::string> latest = {"--resume", "latest"};
  const std::vector<std::string> requeue = {"SLURM_JOB_ID=77", "SLURM_RESTART_COUNT=1"};
  const std::vector<Case> cases = {
      {"latest: their run", latest, {}, Plant::TheirRun},
      {"latest: their link to their run", latest, {}, Plant::TheirLinkToTheirRun},
      {"latest: their link to another run of yours", latest, {}, Plant::TheirLinkToYourRun},
      {"requeue: their run of the job", {}, requeue, Plant::TheirRun},
      {"requeue: their link to another run of yours of the job", {}, requeue, Plant::TheirLinkToYourRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedLogDir shared;
    auto first = shared.record({}, {"SLURM_JOB_ID=77"}, 0, 4);
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path own = only_run(shared.logs());
    const fs::path planted = shared.logs() / "p_20960101_000000";
    fs::path target = planted;  // the run directory it leads to
    if (c.plant == Plant::TheirRun) {
      ASSERT_TRUE(zilk::testing::as_other_user([&] { return write_newest_run(planted); }));
    } else {
      target = c.plant == Plant::TheirLinkToTheirRun ? shared.theirs() / "run" : shared.tmp() / "elsewhere";
      if (c.plant == Plant::TheirLinkToTheirRun)
        ASSERT_TRUE(zilk::testing::as_other_user([&] { return write_newest_run(target); }));
      else
        ASSERT_TRUE(write_newest_run(target));
      ASSERT_TRUE(zilk::testing::as_other_user([&] { return ::symlink(target.c_str(), planted.c_str()) == 0; }));
    }
    const auto planted_files = contents(target);

    auto again = shared.record(c.args, c.env, 4, 6);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("passing over run " + planted.native() + ": it belongs to user 65534"),
              std::string::npos)
        << again.err;
    // The user's own run went on; no other run was started.
    EXPECT_EQ(read_untimed_lines(own / "metrics.jsonl").size(), 6u);
    auto meta = store::read_run_meta(own / "run.meta");
    ASSERT_OK(meta);
    EXPECT_EQ(meta->attempts.size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(shared.logs()), fs::directory_iterator()), 2);
    EXPECT_EQ(contents(target), planted_files);
  }
}

// Links another user planted in the user's own run directory (one others
// can write into, as under umask 0) at any of its files, to a file of
// theirs or of root's: the recorder never writes through them. A document
// it rewrites whole has the link replaced; a log it appends to, the lock
// or run.meta refuses the resume, naming the link, and leaves the run as it
// was.
TEST(SharedLogDirectory, LinksPlantedInYourRunAreNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's links need root to make";
  struct Case {
    const char* name;
    bool to_roots;  // else to the other user's file
    bool refused;
  };
  for (const Case& c : {Case{"heartbeat.json", false, false}, Case{"config.json", true, false},
                        Case{"summary.json", false, false}, Case{"run.meta", true, true},
                        Case{"metrics.jsonl", false, true}, Case{"events.jsonl", true, true},
                        Case{"recorder.lock", false, true}}) {
    SCOPED_TRACE(c.name);
    SharedLogDir shared;
    auto first = shared.record({}, {}, 0, 4);
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path own = only_run(shared.logs());
    ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
    const fs::path roots = shared.tmp() / "roots", theirs = shared.theirs() / "file";
    zilk::testing::write_text(roots, "root's\n");
    ASSERT_TRUE(zilk::testing::as_other_user([&] {
      zilk::testing::write_text(theirs, "theirs\n");
      return fs::exists(theirs);
    }));
    const fs::path link = own / c.name;
    ASSERT_TRUE(zilk::testing::as_other_user([&] {
      return (::unlink(link.c_str()) == 0 || errno == ENOENT) &&
             ::symlink((c.to_roots ? roots : theirs).c_str(), link.c_str()) == 0;
    }));
    // (recorder.lock names whoever took it last: not part of the record.)
    const auto record_of = [&] {
      auto files = contents(own);
      files.erase("recorder.lock");
      return files;
    };
    const auto before = record_of();

    auto again = shared.record({"--resume", own.native()}, {}, 4, 6);
    EXPECT_EQ(read_text(roots), "root's\n");
    EXPECT_EQ(read_text(theirs), "theirs\n");
    if (c.refused) {
      EXPECT_EQ(again.status, 1);
      EXPECT_NE(again.err.find("zilk: cannot resume " + own.native() + ": io error: " + link.native() +
                               ": is a symbolic link, which is not followed in a run directory"),
                std::string::npos)
          << again.err;
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(record_of(), before);
    } else {
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
      EXPECT_EQ(read_untimed_lines(own / "metrics.jsonl").size(), 6u);
      EXPECT_TRUE(store::read_summary(own / "summary.json"));
    }
  }
}

// Two resumes of one run started at the same moment, twenty times over:
// each time exactly one records, the other is refused naming the process
// that does, and every row the attempt added is the one recorder's.
TEST(EngineCommand, OfTwoResumesStartedTogetherOneRecords) {
  TempDir tmp;
  const fs::path logs = tmp / "logs";
  {
    EngineProcess engine(tmp);
    auto c = engine.connect();
    send(c, frame(registered_msg({{0, "loss"}})) + frame(batch_msg(0, {{0, 0.5}})) + frame(interrupted_msg()));
    ASSERT_EQ(engine.wait(), 0) << engine.err();
  }
  const fs::path dir = only_run(logs);
  const std::string host = store::host_name();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Both wait on one pipe, and start when it closes.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    struct Engine {
      fs::path socket, err;
      pid_t pid = -1;
      int status = -1;  // once it has ended
      bool listening = false;
    };
    Engine engines[2];
    for (int i = 0; i < 2; ++i) {
      Engine& e = engines[i];
      e.socket = tmp / ("r" + std::to_string(i) + ".sock");
      e.err = tmp / ("r" + std::to_string(i) + ".err");
      e.pid = ::fork();
      if (e.pid == 0) {
        ::close(gate[1]);
        char byte;
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::freopen(e.err.c_str(), "w", stderr);
        ::execl(ZILK_EXE, ZILK_EXE, "engine", "--project", "p", "--socket", e.socket.c_str(), "--log-dir",
                logs.c_str(), "--system-metrics", "off", "--resume", dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // Until each engine listens or has ended.
    core::Fd conns[2];
    const bool settled = eventually([&] {
      bool all = true;
      for (int i = 0; i < 2; ++i) {
        Engine& e = engines[i];
        if (e.listening || e.status >= 0) continue;
        int status = 0;
        if (::waitpid(e.pid, &status, WNOHANG) == e.pid) {
          e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (connect_once(e.socket, conns[i])) {
          e.listening = true;
        } else {
          all = false;
        }
      }
      return all;
    });
    // Every engine that listens is sent rows valued after it.
    const uint64_t from = 1 + 3 * static_cast<uint64_t>(round);
    for (int i = 0; i < 2; ++i) {
      if (!engines[i].listening) continue;
      std::string bytes = frame(registered_msg({{0, "loss"}}));
      for (uint64_t s = from; s < from + 3; ++s) bytes += frame(batch_msg(s, {{0, 1.0 + i}}));
      send(conns[i], bytes + frame(interrupted_msg()));
      conns[i] = core::Fd();
    }
    for (Engine& e : engines) {
      if (e.status >= 0) continue;
      if (!e.listening) ::kill(e.pid, SIGKILL);
      int status = 0;
      ::waitpid(e.pid, &status, 0);
      e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ASSERT_TRUE(settled);
    ASSERT_NE(engines[0].listening, engines[1].listening)
        << read_text(engines[0].err) << "\n" << read_text(engines[1].err);
    const int winner = engines[0].listening ? 0 : 1;
    const Engine& won = engines[winner];
    const Engine& lost = engines[1 - winner];
    EXPECT_EQ(won.status, 0) << read_text(won.err);
    EXPECT_EQ(lost.status, 1);
    EXPECT_NE(read_text(lost.err).find("zilk: cannot resume " + dir.native() + ": run " + dir.native() +
                                       " is being recorded by process " + std::to_string(won.pid) + " on " + host +
                                       "\n"),
              std::string::npos)
        << read_text(lost.err);
    // One attempt more, and its rows are the winner's, whole.
    auto meta = store::read_run_meta(dir / "run.meta");
    ASSERT_OK(meta);
    ASSERT_EQ(meta->attempts.size(), static_cast<size_t>(round) + 1);
    const std::string file = read_text(dir / "metrics.jsonl");
    std::string added;
    for (std::string_view rest = std::string_view(file).substr(meta->attempts.back().metrics_offset); !rest.empty();) {
      const size_t end = rest.find('\n');
      added += zilk::testing::without_time(std::string(rest.substr(0, end))) + "\n";
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    std::string expected;
    for (uint64_t s = from; s < from + 3; ++s)
      expected += R"({"step":)" + std::to_string(s) + R"(,"epoch":0,"phase":"TRAIN","values":{"loss":)" +
                  std::to_string(1 + winner) + ".0}}\n";
    EXPECT_EQ(added, expected);
  }
}

}  // namespace
}  // namespace sidecar_test
}  // namespace zilk::cli
