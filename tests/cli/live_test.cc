// Live sources in process, and `zilk watch` / `zilk tui` on a real terminal
// (tmux).
#include "cli/live.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/live.h"
#include "ingest/socket.h"
#include "test_util.h"
#include "tmux_session.h"

namespace zilk::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Event;
using core::MetricId;
using testing::TempDir;
using testing::TmuxSession;
using ingest::kLiveChannelCapacity;
using ingest::RunDirTailer;
using ingest::spawn_run_dir_tailer;
using ingest::spawn_socket_reader;

void append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

std::string row(uint64_t step, const std::string& values) {
  return R"({"step":)" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{)" +
         values + "}}\n";
}

std::string line(const Event& e) { return core::to_json(e) + "\n"; }

std::vector<Event> drain(core::Receiver<Event>& rx) {
  std::vector<Event> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

void stop(RunDirTailer& t) {
  t.stop->store(true);
  t.thread.join();
}

TEST(SpawnRunDirTailer, BacklogAndLabelsFromTheFirstPoll) {
  TempDir dir;
  append(dir / "metrics.jsonl", row(0, R"("loss":1,"lr":0.1)") + row(1, R"("loss":0.9,"lr":0.1)") +
                                    row(2, R"("loss":0.8,"lr":0.1)"));
  append(dir / "events.jsonl", line(core::PhaseChange{core::Phase::Eval}));
  auto t = spawn_run_dir_tailer(dir.path());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->labels, (tui::LabelList{{MetricId{0}, "loss"}, {MetricId{1}, "lr"}}));
  // The backlog is handed over as the preface, not through the channel.
  const auto& ev = t->preface;
  ASSERT_EQ(ev.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ev[i].is<core::MetricsBatch>());
  EXPECT_TRUE(ev[3].is<core::PhaseChange>());  // metric rows first
  EXPECT_TRUE(drain(t->events).empty());
  stop(*t);
}

TEST(SpawnRunDirTailer, MetricsFilePathFollowsTheEventLogBeside) {
  TempDir dir;
  auto t = spawn_run_dir_tailer(dir / "metrics.jsonl");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->labels.empty());
  append(dir / "events.jsonl", line(core::Checkpoint{"a/b.pt", 3}));
  Event e;
  ASSERT_EQ(t->events.recv_for(5s, e), core::RecvStatus::Value);
  EXPECT_TRUE(e.is<core::Checkpoint>());
  stop(*t);
}

// A backlog far longer than the channel holds reaches the dashboard whole
// (a dashboard shows the run from its first step); only later rows go
// through the channel.
TEST(SpawnRunDirTailer, LongBacklogIsHandedOverWhole) {
  TempDir dir;
  std::string rows;
  for (uint64_t i = 0; i < 20000; ++i) rows += row(i, R"("loss":1)");
  append(dir / "metrics.jsonl", rows);
  auto t = spawn_run_dir_tailer(dir.path());
  ASSERT_TRUE(t);
  ASSERT_EQ(t->preface.size(), 20000u);
  EXPECT_EQ(t->preface.back().get_if<core::MetricsBatch>()->step, 19999u);
  EXPECT_TRUE(drain(t->events).empty());
  append(dir / "metrics.jsonl", row(20000, R"("loss":1)"));
  Event e;
  ASSERT_EQ(t->events.recv_for(5s, e), core::RecvStatus::Value);
  EXPECT_EQ(e.get_if<core::MetricsBatch>()->step, 20000u);
  stop(*t);
}

TEST(SpawnRunDirTailer, UnreadableMetricsFileFails) {
  TempDir dir;
  fs::create_directory(dir / "metrics.jsonl");
  auto t = spawn_run_dir_tailer(dir.path());
  ASSERT_FALSE(t);
  const std::string named = (dir / "metrics.jsonl").native() + ": not a regular file";
  EXPECT_EQ(t.error().detail(), named);
  const auto r = testing::run_zilk({"watch", dir.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zilk: " + named + "\n");
}

TEST(SpawnSocketReader, ForwardsFramesUntilTheStreamEnds) {
  TempDir dir;
  const fs::path sock = dir / "s.sock";
  auto listener = ingest::bind(sock);
  ASSERT_TRUE(listener);
  auto rx = spawn_socket_reader(sock);
  ASSERT_TRUE(rx);
  auto conn = ingest::accept(*listener);
  ASSERT_TRUE(conn);
  const std::string bytes = testing::frame(testing::batch_msg(4, {{0, 1.5}})) +
                            testing::frame(testing::finished_msg(2.0));
  ASSERT_EQ(::write(conn->get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  *conn = core::Fd();  // close
  std::vector<Event> got;
  Event e;
  while (rx->recv_for(5s, e) == core::RecvStatus::Value) got.push_back(e);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].get_if<core::MetricsBatch>()->step, 4u);
  EXPECT_TRUE(got[1].is<core::RunFinished>());
  EXPECT_TRUE(rx->closed());
}

TEST(SpawnSocketReader, NoListenerFailsBeforeTheTerminal) {
  TempDir dir;
  EXPECT_FALSE(spawn_socket_reader(dir / "none.sock"));
  // Standard input is /dev/null: reaching the terminal would fail otherwise.
  const auto r = testing::run_zilk({"tui", "--socket", (dir / "none.sock").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("zilk: io error: ", 0), 0u) << r.err;
}

TEST(LoadCompare, ConvertsSeriesOrNothing) {
  TempDir dir;
  EXPECT_TRUE(load_compare(std::nullopt).empty());
  EXPECT_TRUE(load_compare(dir / "missing").empty());
  append(dir / "metrics.jsonl", row(0, R"("b":1,"a":2)") + row(5, R"("a":3)"));
  const auto b = load_compare(dir.path());
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].label, "a");
  EXPECT_EQ(b[0].steps, (std::vector<uint64_t>{0, 5}));
  EXPECT_EQ(b[0].values, (std::vector<double>{2, 3}));
  EXPECT_EQ(b[1].label, "b");
}

// --- on a real terminal ------------------------------------------------------

std::string watch_cmd(const fs::path& target, const std::string& extra = "") {
  return std::string(ZILK_EXE) + " watch " + target.string() + extra;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t i = 0; (i = hay.find(needle, i)) != std::string::npos; i += needle.size()) ++n;
  return n;
}

void expect_restored(const TmuxSession& tmux) {
  EXPECT_FALSE(tmux.alternate_screen_on());
  EXPECT_TRUE(tmux.terminal_settings_restored());
}

TEST(WatchOnTerminal, EngineRunShowsEachMetricOnceAndKeysWork) {
  TempDir run;
  TmuxSession tmux(watch_cmd(run.path()));
  ASSERT_TRUE(tmux.screen_has("waiting for metrics…"));
  // An engine run appearing after the watch started; "zeta" registered
  // first, so the engine's ids are not in name order.
  append(run / "run.meta", "{}");
  append(run / "events.jsonl",
         line(core::MetricsRegistered{{{MetricId{0}, "zeta"}, {MetricId{1}, "alpha"}}}) +
             line(core::MetricsBatch{0, 0, core::Phase::Train, {{MetricId{0}, 5.0}, {MetricId{1}, 1.0}}}));
  std::this_thread::sleep_for(300ms);
  append(run / "metrics.jsonl", row(0, R"("alpha":1.0,"zeta":5.0)"));
  ASSERT_TRUE(tmux.screen_has("zeta=5.0000"));
  std::string screen = tmux.screen();
  EXPECT_EQ(count(screen, "alpha=1.0000"), 1u) << screen;
  EXPECT_EQ(count(screen, "zeta=5.0000"), 1u) << screen;
  EXPECT_EQ(screen.find("m0="), std::string::npos) << screen;
  EXPECT_NE(screen.find("┌ alpha (latest 1.0000)"), std::string::npos) << screen;

  tmux.send_keys("2");
  ASSERT_TRUE(tmux.screen_has("┌ zeta (latest 5.0000)"));
  tmux.send_keys("C-c");  // not a quit key
  tmux.send_keys("p");
  std::this_thread::sleep_for(300ms);
  append(run / "metrics.jsonl", row(1, R"("alpha":2.0,"zeta":6.0)"));
  std::this_thread::sleep_for(600ms);
  EXPECT_NE(tmux.screen().find("zeta=5.0000"), std::string::npos);  // paused
  tmux.send_keys("p");
  ASSERT_TRUE(tmux.screen_has("zeta=6.0000"));
  EXPECT_EQ(tmux.wait_exit(0.2), -1);  // still running
  tmux.send_keys("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  expect_restored(tmux);
}

TEST(WatchOnTerminal, LoneEscQuits) {
  TempDir run;
  TmuxSession tmux(watch_cmd(run.path()));
  ASSERT_TRUE(tmux.screen_has("no alerts — all calm"));
  EXPECT_TRUE(tmux.alternate_screen_on());
  tmux.send_keys("Escape");
  EXPECT_EQ(tmux.wait_exit(), 0);
  expect_restored(tmux);
}

TEST(WatchOnTerminal, TerminationSignalsRestoreTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir run;
    TmuxSession tmux(watch_cmd(run.path()));
    ASSERT_TRUE(tmux.screen_has("waiting for metrics…"));
    const int pid = tmux.command_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(tmux.wait_exit(), 0);
    expect_restored(tmux);
  }
}

// Run files are opened without blocking: an event log that is a FIFO with no
// writer neither hangs the start nor keeps a termination signal from ending
// the dashboard.
TEST(WatchOnTerminal, FifoEventLogNeitherHangsNorBlocksSignals) {
  TempDir run;
  append(run / "metrics.jsonl", row(0, R"("loss":1)"));
  ASSERT_EQ(::mkfifo((run / "events.jsonl").c_str(), 0600), 0);
  TmuxSession tmux(watch_cmd(run.path()));
  ASSERT_TRUE(tmux.screen_has("loss=1.0000"));
  const int pid = tmux.command_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(tmux.wait_exit(), 0);
  expect_restored(tmux);
}

// Names from run files are shown with their control characters escaped, so
// an escape sequence in a metric name cannot act on the terminal.
TEST(WatchOnTerminal, ControlCharactersInNamesAreShownEscaped) {
  TempDir run;
  append(run / "metrics.jsonl", row(0, R"("\u001b[31mred":1)"));
  TmuxSession tmux(watch_cmd(run.path()));
  ASSERT_TRUE(tmux.screen_has("\\u{1b}[31mred=1.0000")) << tmux.screen();
  tmux.send_keys("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
}

TEST(WatchOnTerminal, ResizeRedrawsAtTheNewSize) {
  TempDir run;
  append(run / "metrics.jsonl", row(0, R"("loss":1)") + row(1, R"("loss":2)"));
  TmuxSession tmux(watch_cmd(run.path()), 100, 30);
  ASSERT_TRUE(tmux.screen_has("loss=2.0000"));
  tmux.resize(60, 20);
  ASSERT_TRUE(TmuxSession::eventually([&] {
    const auto rows = tmux.screen_rows();
    return rows.size() >= 20 && rows[19] == "└" + [] {
      std::string s;
      for (int i = 0; i < 58; ++i) s += "─";
      return s;
    }() + "┘" && rows[2].find("┘") != std::string::npos;
  })) << tmux.screen();
  tmux.send_keys("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
}

TEST(WatchOnTerminal, MissingCompareWarnsAndRunsWithoutBaseline) {
  TempDir run;
  const std::string err = (run / "err.txt").string();
  TmuxSession tmux(watch_cmd(run.path(), " --compare missing-dir 2>" + err));
  ASSERT_TRUE(tmux.screen_has("waiting for metrics…"));
  tmux.send_keys("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  EXPECT_EQ(testing::read_text(err).rfind("zilk: could not load --compare baseline missing-dir: ", 0),
            0u)
      << testing::read_text(err);
}

TEST(TuiOnTerminal, SocketSourceFeedsTheDashboard) {
  TempDir dir;
  const fs::path sock = dir / "s.sock";
  auto listener = ingest::bind(sock);
  ASSERT_TRUE(listener);
  TmuxSession tmux(std::string(ZILK_EXE) + " tui --socket " + sock.string());
  auto conn = ingest::accept(*listener);
  ASSERT_TRUE(conn);
  const std::string bytes = testing::frame(testing::batch_msg(7, {{3, 0.25}}));
  ASSERT_EQ(::write(conn->get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(tmux.screen_has("m3=0.2500"));
  EXPECT_TRUE(tmux.screen_has("step 7"));
  *conn = core::Fd();  // the source ends; the dashboard stays
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tmux.wait_exit(0.1), -1);
  tmux.send_keys("Q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  expect_restored(tmux);
}

}  // namespace
}  // namespace zilk::cli
