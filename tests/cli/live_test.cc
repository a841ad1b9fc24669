// Live sources in process, and `zilk watch` / `zilk tui` on a real terminal
// (tmux).
#include "cli/live.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/live.h"
#include "ingest/socket.h"
#include "test_util.h"
#include "tmux_session.h"

namespace zilk::cli {
namespace live_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Event;
using core::MetricId;
using testing::TempDir;
using testing::TmuxSession;
using ingest::kLiveChannelCapacity;
using ingest::RunDirTailer;

// The header names the run's directory however the path was written.
TEST(RunDirDisplayName, IsTheDirectorysOwnName) {
  zilk::testing::TempDir tmp;
  fs::create_directories(tmp / "run_7");
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp / "run_7");
  for (const char* given : {".", "./", "../run_7", "../run_7/"}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(run_dir_display_name(given), "run_7");
  }
  fs::current_path(cwd);
  EXPECT_EQ(run_dir_display_name(tmp / "run_7" / ""), "run_7");
}

// The histories of the terminal dashboard's own limits.
const core::RunLimits kLimits = tui::UiState().limits();
using ingest::spawn_run_dir_tailer;
using ingest::recording_engine_run_dir;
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
  auto t = spawn_run_dir_tailer(dir.path(), kLimits);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->labels, (tui::LabelList{{MetricId{0}, "loss"}, {MetricId{1}, "lr"}}));
  // The backlog is handed over as each metric's history and the log's
  // events, not through the channel.
  const core::Backlog& b = t->backlog;
  ASSERT_EQ(b.metrics.size(), 2u);
  EXPECT_EQ(b.metrics[0].id, MetricId{0});
  EXPECT_EQ(b.metrics[0].history.count(), 3u);
  EXPECT_EQ(b.metrics[0].history.last(), 0.8);
  EXPECT_EQ(b.step, 2u);
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_TRUE(b.events[0].is<core::PhaseChange>());
  EXPECT_TRUE(drain(t->events).empty());
  stop(*t);
}

TEST(SpawnRunDirTailer, MetricsFilePathFollowsTheEventLogBeside) {
  TempDir dir;
  auto t = spawn_run_dir_tailer(dir / "metrics.jsonl", kLimits);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->labels.empty());
  append(dir / "events.jsonl", line(core::Checkpoint{"a/b.pt", 3}));
  Event e;
  ASSERT_EQ(t->events.recv_for(5s, e), core::RecvStatus::Value);
  EXPECT_TRUE(e.is<core::Checkpoint>());
  stop(*t);
}

// A backlog far longer than the channel holds reaches the dashboard whole
// (a dashboard shows the run from its first step), each history thinned as
// the dashboard holds it; only later rows go through the channel.
TEST(SpawnRunDirTailer, LongBacklogIsHandedOverWhole) {
  TempDir dir;
  std::string rows;
  for (uint64_t i = 0; i < 20000; ++i) rows += row(i, R"("loss":1)");
  append(dir / "metrics.jsonl", rows);
  auto t = spawn_run_dir_tailer(dir.path(), kLimits);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->backlog.metrics.size(), 1u);
  const core::ThinSeries& loss = t->backlog.metrics[0].history;
  EXPECT_EQ(loss.count(), 20000u);
  EXPECT_FALSE(loss.whole());  // past kLimits.whole_points
  EXPECT_EQ(loss.drawn(0, UINT64_MAX, 0).front().step, 0u);
  EXPECT_EQ(loss.last_step(), 19999u);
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
  auto t = spawn_run_dir_tailer(dir.path(), kLimits);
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

// A dashboard pointed at a recording engine's socket says so and names
// the command that watches the run, instead of waiting for ever (and
// without taking the training process's place on the socket).
TEST(SpawnSocketReader, RecordingEngineSocketNamesTheRunToWatch) {
  TempDir dir;
  const fs::path sock = dir / "e.sock";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::freopen((dir / "engine.err").c_str(), "w", stderr);
    ::execl(ZILK_EXE, ZILK_EXE, "engine", "--project", "p", "--socket", sock.c_str(), "--log-dir",
            (dir / "logs").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_text(dir / "engine.err").find("listening") != std::string::npos; }, 30s));
  fs::path run_dir;
  for (const auto& e : fs::directory_iterator(dir / "logs")) run_dir = e.path();
  for (const char* cmd : {"tui", "web"}) {
    SCOPED_TRACE(cmd);
    const auto r = testing::run_zilk({cmd, "--socket", sock.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zilk: " + sock.string() +
                         " is the socket of a zilk engine recording a run; watch that run with: zilk watch " +
                         run_dir.string() + "\n");
  }
  // The engine still waits for its training process.
  auto conn = ingest::connect(sock);
  EXPECT_TRUE(conn);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // A socket nobody records on is connected to as before.
  EXPECT_FALSE(recording_engine_run_dir(dir / "none.sock"));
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

// The last row of the dashboard drawn `width` columns wide.
std::string bottom_border(int width) {
  std::string s = "└";
  for (int i = 0; i < width - 2; ++i) s += "─";
  return s + "┘";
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
  // The names are known before the rows come: the alert after them shows
  // that the dashboard has read them.
  append(run / "events.jsonl",
         line(core::MetricsRegistered{{{MetricId{0}, "zeta"}, {MetricId{1}, "alpha"}}}) +
             line(core::MetricsBatch{0, 0, core::Phase::Train, {{MetricId{0}, 5.0}, {MetricId{1}, 1.0}}}) +
             line(core::Alert{{core::Severity::Info, "names registered", 0}}));
  ASSERT_TRUE(tmux.screen_has("names registered"));
  append(run / "metrics.jsonl", row(0, R"("alpha":1.0,"zeta":5.0)"));
  ASSERT_TRUE(tmux.screen_has("zeta=5"));
  std::string screen = tmux.screen();
  EXPECT_EQ(count(screen, "alpha=1"), 1u) << screen;
  EXPECT_EQ(count(screen, "zeta=5"), 1u) << screen;
  EXPECT_EQ(screen.find("m0="), std::string::npos) << screen;
  EXPECT_NE(screen.find("┌ alpha (latest 1)"), std::string::npos) << screen;

  tmux.send_keys("2");
  ASSERT_TRUE(tmux.screen_has("┌ zeta (latest 5)"));
  tmux.send_keys("C-c");  // not a quit key
  tmux.send_keys("p");
  ASSERT_TRUE(tmux.screen_has("paused"));
  append(run / "metrics.jsonl", row(1, R"("alpha":2.0,"zeta":6.0)"));
  // Long enough for the file to be read (every 200 ms) and drawn, were the
  // pause not held.
  EXPECT_FALSE(tmux.screen_has("zeta=6", 0.6)) << "drawn while paused";
  EXPECT_NE(tmux.screen().find("zeta=5"), std::string::npos);
  tmux.send_keys("p");
  ASSERT_TRUE(tmux.screen_has("zeta=6"));
  EXPECT_EQ(tmux.wait_exit(0.2), -1);  // still running
  tmux.send_keys("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  expect_restored(tmux);
}

// A run that records distributions, texts and images gets the media panel
// under its charts, live as the event log grows; `t` lists the texts.
TEST(WatchOnTerminal, MediaPanelShowsDistributionsTextsAndImages) {
  TempDir run;
  append(run / "run.meta", "{}");
  std::string rows, events;
  for (uint64_t step = 1; step <= 30; ++step) {
    rows += row(step, "\"loss\":" + std::to_string(1.0 / static_cast<double>(step)));
    events += line(core::Distribution{"grad/w", step, {-1, 0, 1, 2}, {step, 30, 31 - step}, -1, 2, 0, 61});
  }
  events += line(core::Text{"eval/sample", 10, "an early sample"});
  events += line(core::Image{"samples/gen", 20, 64, 48, "", "png", 5120, "sha256:" + std::string(64, 'a')});
  append(run / "metrics.jsonl", rows);
  append(run / "events.jsonl", events);
  TmuxSession tmux(watch_cmd(run.path()), 160, 48);
  ASSERT_TRUE(tmux.screen_has("┌ grad/w")) << tmux.screen();
  std::string screen = tmux.screen();
  EXPECT_NE(screen.find("steps 1-30"), std::string::npos) << screen;
  EXPECT_NE(screen.find("step 30  n=61"), std::string::npos) << screen;
  EXPECT_NE(screen.find("eval/sample  step 10"), std::string::npos) << screen;
  EXPECT_NE(screen.find("│an early sample"), std::string::npos) << screen;
  EXPECT_NE(screen.find("samples/gen  step 20  64×48"), std::string::npos) << screen;
  EXPECT_NE(screen.find("zilk web --run-dir"), std::string::npos) << screen;
  EXPECT_NE(screen.find("loss (latest"), std::string::npos) << screen;
  // A newer text replaces the boxed one as it is recorded.
  append(run / "events.jsonl", line(core::Text{"eval/sample", 31, "a later sample"}));
  ASSERT_TRUE(tmux.screen_has("│a later sample")) << tmux.screen();
  tmux.send_keys("t");
  ASSERT_TRUE(tmux.screen_has("Texts, newest first (2)")) << tmux.screen();
  screen = tmux.screen();
  const size_t later = screen.find("step 31"), early = screen.find("step 10");
  ASSERT_NE(later, std::string::npos) << screen;
  ASSERT_NE(early, std::string::npos) << screen;
  EXPECT_LT(later, early) << screen;
  tmux.send_keys("Escape");
  ASSERT_TRUE(tmux.screen_has("┌ grad/w")) << tmux.screen();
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
  ASSERT_TRUE(tmux.screen_has("loss=1"));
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
  ASSERT_TRUE(tmux.screen_has("\\u{1b}[31mred=1")) << tmux.screen();
  tmux.send_keys("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
}

TEST(WatchOnTerminal, ResizeRedrawsAtTheNewSize) {
  TempDir run;
  append(run / "metrics.jsonl", row(0, R"("loss":1)") + row(1, R"("loss":2)"));
  TmuxSession tmux(watch_cmd(run.path()), 100, 30);
  ASSERT_TRUE(tmux.screen_has("loss=2"));
  tmux.resize(60, 20);
  ASSERT_TRUE(testing::eventually([&] {
    const auto rows = tmux.screen_rows();
    return rows.size() >= 20 && rows[19] == bottom_border(60) && rows[2].find("┘") != std::string::npos;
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

// --- a real run's screen at 80 columns ----------------------------------------

// The code points of a text.
std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The chart's rows on screen: those between the chart box's top border
// (the one whose title starts with `title`) and its bottom border.
std::vector<std::string> chart_rows(const std::vector<std::string>& rows, const std::string& title) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& r : rows) {
    if (!in) {
      in = r.find("┌ " + title) != std::string::npos;
      continue;
    }
    if (r.find("└") != std::string::npos) break;
    out.push_back(r);
  }
  return out;
}

// A loss falling from 10 to 0 over 1,000 steps with three checkpoints, and
// five other metrics, as a PyTorch run writes them.
void write_real_run(const fs::path& dir) {
  std::string rows;
  for (uint64_t i = 0; i < 1000; ++i) {
    const double loss = 10.0 - static_cast<double>(i) / 100.0;
    rows += row(i, R"("grad_norm":2.5,"lr":0.001,"train/acc":0.5,"train/loss":)" + std::to_string(loss) +
                       R"(,"val/acc":0.75,"val/loss":0.25)");
  }
  append(dir / "metrics.jsonl", rows);
  append(dir / "events.jsonl", line(core::Checkpoint{"ckpt/step_199/w.pt", 199}) +
                                   line(core::Checkpoint{"ckpt/step_499/w.pt", 499}) +
                                   line(core::Checkpoint{"ckpt/step_799/w.pt", 799}) +
                                   line(core::Alert{{core::Severity::Critical, "loss is NaN", 300}}) +
                                   line(core::Alert{{core::Severity::Warning, "grad_norm spiked", 600}}) +
                                   line(core::Alert{{core::Severity::Warning, "train/loss spiked", 900}}));
}

TEST(WatchOnTerminal, RealRunAtEightyColumns) {
  TempDir run;
  write_real_run(run.path());
  TmuxSession tmux("env -u COLORTERM " + watch_cmd(run.path()), 80, 24);
  // The first chart is the first "loss", drawn as one falling ramp on one
  // scale with the checkpoints as markers.
  ASSERT_TRUE(tmux.screen_has("┌ train/loss (latest 0.01)  ·  ┊ 3 checkpoints"));
  const auto chart = chart_rows(tmux.screen_rows(), "train/loss");
  ASSERT_GE(chart.size(), 6u);
  std::vector<size_t> top;  // the top-most dotted row of each column
  size_t markers = 0;
  for (size_t r = 0; r + 1 < chart.size(); ++r) {  // the last row is the step axis
    const auto cps = code_points(chart[r]);
    size_t col = 0;
    for (char32_t c : cps) {
      if (c == U'┊') ++markers;
      if (c < 0x2800 || c > 0x28FF) continue;
      if (top.size() <= col) top.resize(col + 1, SIZE_MAX);
      if (c != 0x2800 && top[col] == SIZE_MAX) top[col] = r;
      ++col;
    }
  }
  ASSERT_GE(top.size(), 60u) << tmux.screen();
  EXPECT_GT(markers, 0u);
  for (size_t c = 1; c < top.size(); ++c) {
    if (top[c] != SIZE_MAX && top[c - 1] != SIZE_MAX) {
      EXPECT_LE(top[c - 1], top[c]) << "column " << c << "\n" << tmux.screen();
    }
  }
  EXPECT_EQ(top.front(), 0u);
  // The axes: the top value, and the step axis below, which holds the run
  // (to step 999) with room to grow: 146 dot columns of 8 steps.
  EXPECT_NE(chart.front().find("10┤"), std::string::npos) << tmux.screen();
  EXPECT_NE(chart.back().find("1160"), std::string::npos) << tmux.screen();
  // All six metrics are on screen at 80 columns.
  const std::string screen = tmux.screen();
  for (const char* m : {"grad_norm=", "lr=", "train/acc=", "train/loss=", "val/acc=", "val/loss="})
    EXPECT_NE(screen.find(m), std::string::npos) << m << "\n" << screen;
  // The newest alert, and the CRITICAL one a milder alert would hide.
  EXPECT_NE(screen.find("train/loss spiked"), std::string::npos) << screen;
  EXPECT_NE(screen.find("CRITICAL loss is NaN"), std::string::npos) << screen;

  // Tab to the sixth metric (val/loss) and back; / finds one by name; the
  // alert list and the keys, Esc closing each; p pauses.
  struct Step {
    std::vector<std::string> keys;
    const char* shows;
  };
  const Step steps[] = {
      {{"Tab"}, "┌ val/acc (latest"},
      {{"Tab"}, "┌ val/loss (latest 0.25)"},
      {{"BTab"}, "┌ val/acc (latest"},
      {{"/", "grad"}, "┌ grad_norm (latest 2.5)"},
      {{"Enter", "Right"}, "┌ lr (latest"},
      {{"a"}, "step 300    CRITICAL loss is NaN"},
      {{"Escape"}, "┌ lr (latest"},
      {{"?"}, "Shift+Tab ← ↑"},
      {{"Escape", "p"}, "paused"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shows);
    for (const std::string& k : step.keys) tmux.send_keys(k);
    ASSERT_TRUE(tmux.screen_has(step.shows)) << tmux.screen();
  }
  tmux.send_keys("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  expect_restored(tmux);
}

// A run as the recorder writes it, the machine's metrics logged first: at
// 80x24 one chart, the loss; at 160x48 a grid of four with their values in
// the units people read, the machine's after the training's; spikes of the
// loss folded into one line.
TEST(WatchOnTerminal, GridAndNumbersAtEightyAndOneSixtyColumns) {
  TempDir run;
  std::string rows;
  for (uint64_t i = 1; i <= 500; ++i)
    rows += row(i, R"("sys/host_mem_used_bytes":3336785920,"sys/cpu_percent":45.25,"lr":4.6e-06,"train/loss":)" +
                       std::to_string(10.0 - static_cast<double>(i) / 100.0) + R"(,"val/loss":0.25,"tokens":1005830144)");
  append(run.path() / "metrics.jsonl", rows);
  std::string events;
  for (uint64_t step : {120, 150, 199})
    events += line(core::Alert{{core::Severity::Warning,
                                "train/loss spiked at step " + std::to_string(step) + " (z-score 5.0)", step}});
  append(run.path() / "events.jsonl", events);
  {
    TmuxSession tmux("env -u COLORTERM " + watch_cmd(run.path()), 80, 24);
    ASSERT_TRUE(tmux.screen_has("┌ train/loss (latest 5)")) << tmux.screen();
    const std::string screen = tmux.screen();
    EXPECT_EQ(count(screen, "(latest "), 1u) << screen;
    // A run its client gave no name is named by its directory.
    EXPECT_NE(tmux.screen_rows().at(1).find(run.path().filename().native()), std::string::npos) << screen;
    EXPECT_NE(screen.find("lr=4.6e-06"), std::string::npos) << screen;
    EXPECT_NE(screen.find("cpu 45.3%  host 3.34 GB"), std::string::npos) << screen;
    EXPECT_NE(screen.find("train/loss spiked at step 199 (z-score 5.0) (×3 since step 120)"), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("0.0000"), std::string::npos) << screen;
    // z: the chart is zoomed (and back); the grid has one chart here anyway.
    tmux.send_keys("z");
    ASSERT_TRUE(tmux.screen_has("zoomed, z: grid")) << tmux.screen();
    tmux.send_keys("q");
    EXPECT_EQ(tmux.wait_exit(), 0);
  }
  TmuxSession tmux("env -u COLORTERM " + watch_cmd(run.path()), 160, 48);
  ASSERT_TRUE(tmux.screen_has("charts 1-4 of 6")) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_EQ(count(screen, "(latest "), 4u) << screen;
  for (const char* title : {"┌ lr (latest 4.6e-06)", "┌ tokens (latest 1.006e+09)", "┌ train/loss (latest 5)",
                            "┌ val/loss (latest 0.25)"})
    EXPECT_NE(screen.find(title), std::string::npos) << title << "\n" << screen;
  EXPECT_NE(screen.find("sys/host_mem_used_bytes=3.34 GB"), std::string::npos) << screen;
  EXPECT_LT(screen.find("val/loss="), screen.find("sys/host_mem_used_bytes="));
  // The machine's charts are the next page.
  for (int i = 0; i < 3; ++i) tmux.send_keys("Tab");
  ASSERT_TRUE(tmux.screen_has("charts 5-6 of 6")) << tmux.screen();
  EXPECT_TRUE(tmux.screen_has("┌ sys/host_mem_used_bytes (latest 3.34 GB)")) << tmux.screen();
  tmux.send_keys("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  expect_restored(tmux);
}

// A job that diverged at step 400 and was resumed from its step-300
// checkpoint wrote both attempts into one metrics.jsonl. Whether the watch
// reads them as backlog or sees the second attempt arrive, the chart is the
// one history: the falling ramp of the resumed attempt, never the diverged
// 50s nor the first attempt's steps twice.
TEST(WatchOnTerminal, RewoundRunIsChartedAsOneHistory) {
  auto attempt = [](uint64_t from, uint64_t to, bool diverges) {
    std::string rows;
    for (uint64_t i = from; i <= to; ++i) {
      const double loss = diverges && i >= 400 ? 50.0 : 10.0 - static_cast<double>(i) / 100.0;
      rows += row(i, R"("train/loss":)" + std::to_string(loss));
    }
    return rows;
  };
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "backlog");
    TempDir run;
    const std::string first = attempt(0, 599, true);
    append(run / "metrics.jsonl", first);
    // The second attempt's recorder notes where its rows begin, then logs
    // from step 300 on.
    const auto continue_run = [&] {
      testing::write_text(run / "run.meta",
                          R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","start_time_secs":1,)"
                          R"("mode":"sidecar","restarts":1,"attempts":[{"metrics_offset":)" +
                              std::to_string(first.size()) + R"(,"events_offset":0}]})");
      append(run / "metrics.jsonl", attempt(300, 999, false));
    };
    if (!live) continue_run();
    TmuxSession tmux("env -u COLORTERM " + watch_cmd(run.path()), 80, 24);
    if (live) {
      ASSERT_TRUE(tmux.screen_has("┌ train/loss (latest 50)")) << tmux.screen();
      continue_run();
    }
    ASSERT_TRUE(tmux.screen_has("┌ train/loss (latest 0.01)")) << tmux.screen();
    ASSERT_TRUE(tmux.screen_has("10┤")) << tmux.screen();
    const auto chart = chart_rows(tmux.screen_rows(), "train/loss");
    ASSERT_GE(chart.size(), 6u);
    // One falling line: each column's top dot is at or below its left
    // neighbour's, from the top row down.
    std::vector<size_t> top;
    for (size_t r = 0; r + 1 < chart.size(); ++r) {
      size_t col = 0;
      for (char32_t c : code_points(chart[r])) {
        if (c < 0x2800 || c > 0x28FF) continue;
        if (top.size() <= col) top.resize(col + 1, SIZE_MAX);
        if (c != 0x2800 && top[col] == SIZE_MAX) top[col] = r;
        ++col;
      }
    }
    ASSERT_GE(top.size(), 60u) << tmux.screen();
    EXPECT_EQ(top.front(), 0u) << tmux.screen();
    for (size_t c = 1; c < top.size(); ++c) {
      if (top[c] != SIZE_MAX && top[c - 1] != SIZE_MAX) {
        EXPECT_LE(top[c - 1], top[c]) << "column " << c << "\n" << tmux.screen();
      }
    }
    // The top of the scale is the first step's 10, not the diverged 50.
    EXPECT_NE(chart.front().find("10┤"), std::string::npos) << tmux.screen();
    EXPECT_NE(tmux.screen().find("step 999"), std::string::npos) << tmux.screen();
    tmux.send_keys("q");
    EXPECT_EQ(tmux.wait_exit(), 0);
  }
}

// 24-bit colour only where the terminal announces it; 256 colours otherwise,
// with the live line and the baseline in colours of their own.
TEST(WatchOnTerminal, TwoHundredFiftySixColoursUnlessAnnounced) {
  TempDir run;
  append(run / "metrics.jsonl", row(0, R"("loss":2.0)") + row(50, R"("loss":1.0)") + row(100, R"("loss":0.5)"));
  append(run / "base.jsonl", row(0, R"("loss":1.8)") + row(50, R"("loss":1.2)") + row(100, R"("loss":0.8)"));
  for (const bool truecolor : {false, true}) {
    SCOPED_TRACE(truecolor);
    TmuxSession tmux(std::string(truecolor ? "env COLORTERM=truecolor " : "env -u COLORTERM ") +
                         watch_cmd(run.path(), " --compare " + (run / "base.jsonl").string()),
                     80, 24);
    ASSERT_TRUE(tmux.screen_has("╌ baseline"));
    const std::string escaped = tmux.screen_with_escapes();
    if (truecolor) {
      EXPECT_NE(escaped.find("38;2;196;113;74"), std::string::npos);  // live line, terracotta
      EXPECT_NE(escaped.find("38;2;245;240;232"), std::string::npos);  // baseline
    } else {
      EXPECT_EQ(escaped.find("38;2;"), std::string::npos) << escaped;
      EXPECT_NE(escaped.find("38;5;167"), std::string::npos) << escaped;  // live line
      EXPECT_NE(escaped.find("38;5;255"), std::string::npos) << escaped;  // baseline
    }
    tmux.send_keys("q");
    EXPECT_EQ(tmux.wait_exit(), 0);
  }
}

// The dashboard sends only what changed between frames; on a real terminal
// the screen it leaves after many such frames (new points, a phase change
// tinting the chart, a checkpoint, alerts with wide characters) is the one a
// full redraw of the same state draws, in 24-bit and in 256 colours.
TEST(WatchOnTerminal, IncrementalFramesLeaveTheScreenOfAFullRedraw) {
  for (const bool truecolor : {true, false}) {
    SCOPED_TRACE(truecolor);
    TempDir run;
    uint64_t step = 0;
    auto rows_for = [&](int n) {
      std::string text;
      for (int i = 0; i < n; ++i, ++step) {
        const double wobble = std::sin(static_cast<double>(step) * 12.9898) * 0.2;
        text += row(step, R"("acc":)" + std::to_string(0.5 + step * 1e-4) + R"(,"loss":)" +
                              std::to_string(1.0 + 2.0 * std::exp(-static_cast<double>(step) / 200.0) + wobble));
      }
      return text;
    };
    append(run / "metrics.jsonl", rows_for(300));
    TmuxSession tmux(std::string(truecolor ? "env COLORTERM=truecolor " : "env -u COLORTERM ") +
                         watch_cmd(run.path()),
                     200, 60);
    ASSERT_TRUE(tmux.screen_has("step 299"));
    for (int batch = 0; batch < 16; ++batch) {
      append(run / "metrics.jsonl", rows_for(3));
      if (batch == 4) append(run / "events.jsonl", line(core::PhaseChange{core::Phase::Eval}));
      if (batch == 8) append(run / "events.jsonl", line(core::Checkpoint{"ckpt/step_320/w.pt", 320}) +
                                                        line(core::Alert{{core::Severity::Warning, "学习率 spiked 🚀", 320}}));
      if (batch == 10) append(run / "events.jsonl", line(core::PhaseChange{core::Phase::Train}));
      if (batch == 12) append(run / "events.jsonl", line(core::Alert{{core::Severity::Critical, "loss is NaN", 330}}));
      std::this_thread::sleep_for(150ms);  // a run that writes as it goes, not all at once
    }
    ASSERT_TRUE(tmux.screen_has("step " + std::to_string(step - 1)));
    // Settled: the same screen twice, well apart.
    std::string incremental;
    ASSERT_TRUE(testing::eventually([&] {
      const std::string a = tmux.screen_with_escapes();
      std::this_thread::sleep_for(400ms);
      incremental = tmux.screen_with_escapes();
      return a == incremental;
    }));
    // A resize clears the screen and draws everything; back at the first
    // size that is a full redraw of the same state.
    tmux.resize(120, 40);
    ASSERT_TRUE(testing::eventually([&] {
      const auto rows = tmux.screen_rows();
      return rows.size() == 40 && rows[39] == bottom_border(120);
    })) << "not drawn at 120x40:\n" << tmux.screen();
    tmux.resize(200, 60);
    std::string full;
    ASSERT_TRUE(testing::eventually([&] {
      full = tmux.screen_with_escapes();
      return full == incremental;
    })) << "incremental:\n" << incremental << "\nfull redraw:\n" << full;
    tmux.send_keys("q");
    EXPECT_EQ(tmux.wait_exit(), 0);
  }
}

// A run whose recorder stopped reporting says "lost" in the header; a
// fresh heartbeat of a live process keeps it "running".
TEST(WatchOnTerminal, StaleHeartbeatShowsLost) {
  for (const bool stale : {true, false}) {
    SCOPED_TRACE(stale);
    TempDir run;
    append(run / "metrics.jsonl", row(0, R"("loss":1.0)"));
    const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    append(run / "heartbeat.json", R"({"time_secs":)" + std::to_string(stale ? now - 600 : now + 60) +
                                       R"(,"host":"elsewhere.invalid","pid":1,"step":1})");
    TmuxSession tmux(watch_cmd(run.path()), 80, 24);
    ASSERT_TRUE(tmux.screen_has("loss=1"));
    if (stale) {
      EXPECT_TRUE(tmux.screen_has("Train  lost"));
    } else {
      EXPECT_TRUE(tmux.screen_has("Train  running"));
      EXPECT_EQ(tmux.screen().find("lost"), std::string::npos);
    }
    tmux.send_keys("q");
    EXPECT_EQ(tmux.wait_exit(), 0);
  }
}

// `watch --latest` follows the newest run of the log directory.
TEST(WatchOnTerminal, LatestFollowsTheNewestRun) {
  TempDir logs;
  const std::string meta = R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p","start_time_secs":)";
  testing::write_under(logs.path(), "old/run.meta", meta + "1,\"mode\":\"file\"}");
  testing::write_under(logs.path(), "old/metrics.jsonl", row(0, R"("old_metric":1.0)"));
  testing::write_under(logs.path(), "new/run.meta", meta + "2,\"mode\":\"file\"}");
  testing::write_under(logs.path(), "new/metrics.jsonl", row(0, R"("new_metric":1.0)"));
  TmuxSession tmux(std::string(ZILK_EXE) + " watch --latest --log-dir " + logs.path().string() + " 2>/dev/null");
  ASSERT_TRUE(tmux.screen_has("new_metric=1"));
  EXPECT_EQ(tmux.screen().find("old_metric"), std::string::npos);
  tmux.send_keys("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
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
  ASSERT_TRUE(tmux.screen_has("m3=0.25"));
  EXPECT_TRUE(tmux.screen_has("step 7"));
  *conn = core::Fd();  // the source ends; the dashboard stays
  EXPECT_EQ(tmux.wait_exit(0.4), -1);
  tmux.send_keys("Q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  expect_restored(tmux);
}

}  // namespace
}  // namespace live_test
}  // namespace zilk::cli
