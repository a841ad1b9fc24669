// What the dashboard sends from frame to frame: the bytes of the real ANSI
// backend (its size read from a pseudo-terminal), replayed into a terminal
// model, must leave exactly the screen a full redraw of the same state
// draws, through new points, rescales, resizes, colour changes, wide
// characters and the 256-colour fallback; and they must be few.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "term_model.h"
#include "test_util.h"
#include "tui/screen.h"
#include "tui/ui.h"

namespace zilk::tui {
namespace redraw_test {
namespace {

using core::MetricId;
using testing::TermModel;

// The dashboard drawing on a real ANSI backend, and the model of the
// terminal reading what it writes.
class Replay {
 public:
  // The pseudo-terminal is there for its size; the output goes to a plain file opened twice. out_
  // appends, while in_ has a read offset of its own, so each frame's read starts where the
  // previous one ended.
  Replay(uint16_t width, uint16_t height, ColorDepth depth)
      : depth_(depth), model_(width, height) {
    winsize ws{};
    ws.ws_col = width;
    ws.ws_row = height;
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    out_path_ = dir_ / "out";
    out_ = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    in_ = ::open(out_path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(out_, 0);
    backend_ = std::make_unique<AnsiBackend>(out_, slave_, depth);
    term_ = std::make_unique<Terminal>(*backend_);
  }
  ~Replay() {
    // The terminal was built on the backend and the backend on the descriptors, so they go in
    // reverse order. Left to the member destructors, both objects would outlive the closed
    // descriptors.
    term_.reset();
    backend_.reset();
    for (int fd : {master_, slave_, out_, in_}) ::close(fd);
  }

  void resize(uint16_t width, uint16_t height) {
    winsize ws{};
    ws.ws_col = width;
    ws.ws_row = height;
    // Setting the size on the master end changes what the slave end reports. The model must
    // follow, and it comes back blank, so the next frame agrees only if everything visible is sent
    // again.
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
    model_.resize(width, height);
  }

  // Draws a frame of `state`, replays its bytes into the model and checks
  // the model's screen against a full redraw. Returns the bytes sent.
  size_t frame(const UiState& state) {
    // The checks here are EXPECTs because gtest's ASSERT macros return without a value, which a
    // function returning size_t can't do.
    EXPECT_TRUE(term_->draw([&](Frame& f) { render(f, state); }));
    std::string bytes;
    // Reading stops at the end of the file, where read returns 0; the offset stays there for the
    // next frame.
    char buf[65536];
    ssize_t n;
    while ((n = ::read(in_, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    // The model keeps its screen and pen from frame to frame, so a cell wrongly left unsent stays
    // wrong and shows up below. Its errors are never cleared: one bad sequence fails the later
    // frames too, so look at the first failure.
    model_.feed(bytes);
    EXPECT_TRUE(model_.errors().empty()) << model_.errors().front();

    // A new terminal has no earlier frame to diff against, so its screen depends on `state` alone.
    // The size comes from the model, which keeps both screens comparable after a resize.
    TestBackend full(model_.width(), model_.height());
    Terminal fresh(full);
    EXPECT_TRUE(fresh.draw([&](Frame& f) { render(f, state); }));
    // The wanted colours are converted to `depth_` first: with the 256-colour palette, two colours
    // that map to the same index count as equal.
    const auto diffs = model_.differences(full.screen(), depth_);
    EXPECT_TRUE(diffs.empty()) << diffs.size() << " cells differ, first " << diffs.front() << "\nwant:\n"
                               << join(full.rows());
    return bytes.size();
  }

 private:
  static std::string join(const std::vector<std::string>& rows) {
    std::string s;
    for (const auto& r : rows) s += r + "\n";
    return s;
  }

  ColorDepth depth_;
  TermModel model_;
  zilk::testing::TempDir dir_;
  std::string out_path_;
  int master_ = -1, slave_ = -1, out_ = -1, in_ = -1;
  // Held by pointer because they can only be built in the constructor's body, once the descriptors
  // are open.
  std::unique_ptr<AnsiBackend> backend_;
  std::unique_ptr<Terminal> term_;
};

// A training run: a noisy falling loss, accuracy, learning rate and
// throughput, eval phases and checkpoints.
class TrainingRun {
 public:
  explicit TrainingRun(UiLimits limits = {}) {
    const char* names[] = {"train/loss", "train/acc", "lr", "tokens/s"};
    LabelList labels;
    for (uint16_t i = 0; i < 4; ++i) labels.emplace_back(MetricId{i}, names[i]);
    state = UiState::with_labels(labels, limits);
    core::RunMeta meta;
    meta.project = "replay";
    state.apply(core::RunStarted{meta});
  }

  void steps(int n) {
    for (int i = 0; i < n; ++i) {
      // Numbering continues across calls: steps(700) covers 0 to 699, and the next steps(1) is
      // step 700. The scripts rely on this to land on phase changes and checkpoints.
      const uint64_t s = next_++;
      // A cheap deterministic wobble standing in for noise.
      const double wobble = std::sin(static_cast<double>(s) * 12.9898) * 0.5;
      core::MetricsBatch b;
      b.step = s;
      // Falls from about 2.8 towards 0.8, reaching about 1.54 at step 400; the wobble moves it by
      // at most 2.5% either way.
      b.values.emplace_back(MetricId{0}, (0.8 + 2.0 * std::exp(-static_cast<double>(s) / 400.0)) * (1 + 0.05 * wobble));
      b.values.emplace_back(MetricId{1}, 0.5 + 0.4 * (1 - std::exp(-static_cast<double>(s) / 500.0)));
      // A linear warm-up that goes flat at step 100: 5e-4 at step 50, 1e-3 from step 100 on.
      b.values.emplace_back(MetricId{2}, 1e-3 * std::min(1.0, static_cast<double>(s) / 100.0));
      b.values.emplace_back(MetricId{3}, 30000 + 500 * wobble);
      state.apply(b);
      // Eval spans 250 to 270, 500 to 520 and so on. Step 0 matches too, so a run opens in eval
      // and turns to training at step 20.
      if (s % 250 == 0) state.apply(core::PhaseChange{core::Phase::Eval});
      if (s % 250 == 20) state.apply(core::PhaseChange{core::Phase::Train});
      if (s > 0 && s % 300 == 0)
        state.apply(core::Checkpoint{"ckpt/step_" + std::to_string(s) + "/w.pt", s});
    }
  }

  void value(uint16_t id, double v) {
    core::MetricsBatch b;
    // Reuses the last step taken, adding a second batch for it. Call steps() first: with next_ at
    // 0 the unsigned subtraction would wrap around.
    b.step = next_ - 1;
    b.values.emplace_back(MetricId{id}, v);
    state.apply(b);
  }

  UiState state;

 private:
  uint64_t next_ = 0;
};

core::Event alert(std::string msg, core::Severity sev) {
  return core::Alert{core::AlertRecord{sev, std::move(msg), std::nullopt}};
}

TEST(Replay, IncrementalFramesLeaveTheScreenOfAFullRedraw) {
  struct Case {
    const char* name;
    uint16_t width, height;
    ColorDepth depth;
    std::function<void(Replay&, TrainingRun&)> script;
  };
  const auto one_step_frames = [](Replay& r, TrainingRun& run) {
    for (int i = 0; i < 40; ++i) {
      run.steps(1);
      r.frame(run.state);
    }
  };
  const std::vector<Case> cases = {
      {"new points", 200, 60, ColorDepth::TrueColor,
       [&](Replay& r, TrainingRun& run) {
         run.steps(700);
         r.frame(run.state);
         one_step_frames(r, run);
         run.steps(300);  // through an eval phase and a checkpoint
         r.frame(run.state);
         one_step_frames(r, run);
       }},
      {"first points and the axis growing", 120, 30, ColorDepth::TrueColor,
       [&](Replay& r, TrainingRun& run) {
         r.frame(run.state);  // waiting for metrics
         for (int i = 0; i < 150; ++i) {
           run.steps(1);
           r.frame(run.state);
         }
       }},
      {"rescale: a spike and a fall below the scale", 200, 60, ColorDepth::TrueColor,
       [&](Replay& r, TrainingRun& run) {
         run.steps(500);
         r.frame(run.state);
         run.value(0, 50.0);
         r.frame(run.state);
         run.steps(30);
         r.frame(run.state);
         run.value(0, -3.0);
         run.steps(1);
         r.frame(run.state);
         run.value(0, std::nan(""));
         r.frame(run.state);
       }},
      {"resize", 200, 60, ColorDepth::TrueColor,
       [&](Replay& r, TrainingRun& run) {
         run.steps(400);
         r.frame(run.state);
         r.resize(80, 24);
         r.frame(run.state);
         run.steps(3);
         r.frame(run.state);
         r.resize(131, 41);
         run.steps(1);
         r.frame(run.state);
         r.resize(20, 6);
         r.frame(run.state);
         r.resize(200, 60);
         r.frame(run.state);
       }},
      {"colour changes", 160, 40, ColorDepth::TrueColor,
       [&](Replay& r, TrainingRun& run) {
         run.steps(240);
         r.frame(run.state);
         run.steps(15);  // into the eval phase: tinted columns
         r.frame(run.state);
         run.state.select(2);
         r.frame(run.state);
         run.state.apply(alert("loss spiked", core::Severity::Warning));
         r.frame(run.state);
         run.state.apply(alert("loss is NaN", core::Severity::Critical));
         r.frame(run.state);
         run.state.apply(alert("all good", core::Severity::Info));
         r.frame(run.state);
         run.state.overlay = UiState::Overlay::Help;
         r.frame(run.state);
         run.state.overlay = UiState::Overlay::None;
         run.state.paused = true;
         r.frame(run.state);
         run.state.paused = false;
         run.state.apply(core::RunFinished{});
         r.frame(run.state);
       }},
      {"wide and combining characters", 100, 30, ColorDepth::TrueColor,
       [&](Replay& r, TrainingRun& run) {
         run.state.labels[MetricId{1}] = "学习率";
         run.steps(50);
         r.frame(run.state);
         for (const char* msg : {"学x 🚀 done", "ab cd", "x学 é\u0301 ok", "ｗｉｄｅ", "a学b学c", "plain"}) {
           run.state.apply(alert(msg, core::Severity::Warning));
           run.steps(1);
           r.frame(run.state);
         }
         run.state.select(1);
         r.frame(run.state);
       }},
      {"256 colours", 200, 60, ColorDepth::Palette256,
       [&](Replay& r, TrainingRun& run) {
         run.steps(600);
         r.frame(run.state);
         one_step_frames(r, run);
         run.state.select(1);
         r.frame(run.state);
         run.state.apply(alert("loss is NaN", core::Severity::Critical));
         run.steps(30);
         r.frame(run.state);
       }},
      {"a prior run overlaid, on a narrow screen", 60, 20, ColorDepth::TrueColor,
       [&](Replay& r, TrainingRun& run) {
         core::BaselineSeries base{"train/loss", {}, {}};
         for (uint64_t s = 0; s < 400; ++s) {
           base.steps.push_back(s);
           base.values.push_back(1.2 + 2.0 * std::exp(-static_cast<double>(s) / 300.0));
         }
         run.state.set_baseline({base});
         run.steps(100);
         r.frame(run.state);
         one_step_frames(r, run);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay replay(c.width, c.height, c.depth);
    TrainingRun run;
    c.script(replay, run);
  }
  // A thinned history: its columns merge as new points arrive.
  Replay replay(200, 60, ColorDepth::TrueColor);
  TrainingRun run(UiLimits{.whole_points = 300, .columns = 64});
  run.steps(500);
  replay.frame(run.state);
  for (int i = 0; i < 80; ++i) {
    run.steps(1);
    replay.frame(run.state);
  }
}

// A frame with nothing new sends nothing; a new point on a chart that keeps
// its scale sends a small fraction of the screen.
// At 160x48 and 200x60 the charts are a 2x2 grid, each one drawing its new
// point.
TEST(Replay, UnchangedFrameSendsNothingAndANewPointLittle) {
  struct Case {
    uint16_t width, height;
    ColorDepth depth;
  };
  for (const Case c : {Case{200, 60, ColorDepth::TrueColor}, Case{200, 60, ColorDepth::Palette256},
                       Case{160, 48, ColorDepth::TrueColor}}) {
    SCOPED_TRACE(std::to_string(c.width) + (c.depth == ColorDepth::TrueColor ? " 24-bit" : " 256 colours"));
    Replay replay(c.width, c.height, c.depth);
    TrainingRun run;
    run.steps(2000);
    const size_t full = replay.frame(run.state);
    EXPECT_GT(full, 10000u);
    EXPECT_EQ(replay.frame(run.state), 0u);
    std::vector<size_t> bytes;
    for (int i = 0; i < 60; ++i) {
      run.steps(1);
      bytes.push_back(replay.frame(run.state));
      EXPECT_EQ(replay.frame(run.state), 0u);
    }
    std::sort(bytes.begin(), bytes.end());
    EXPECT_LT(bytes[bytes.size() / 2], 2000u);
    EXPECT_LT(bytes[bytes.size() * 9 / 10], 4000u);
  }
}

}  // namespace
}  // namespace redraw_test
}  // namespace zilk::tui
