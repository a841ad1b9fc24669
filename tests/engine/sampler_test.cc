#include "engine/sampler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "engine/recorder.h"
#include "test_util.h"

namespace zilk::engine {
namespace sampler_test {
namespace {

using zilk::testing::read_lines;
using zilk::testing::read_text;
using zilk::testing::TempDir;

std::map<std::string, double> as_map(const SystemSampler::Sample& s) { return {s.begin(), s.end()}; }

// GPUs are read through the same run-time loading as the real driver.
TEST(SystemSampler, ReadsGpusThroughTheDriversLibrary) {
  SystemSampler with(::getpid(), FAKE_NVML_PATH);
  EXPECT_EQ(with.gpus(), 2u);
  const auto s = as_map(with.sample());
  EXPECT_EQ(s.at("sys/gpu0/util_percent"), 37);
  EXPECT_EQ(s.at("sys/gpu1/util_percent"), 38);
  EXPECT_EQ(s.at("sys/gpu1/mem_used_bytes"), 2.0 * (1 << 30));
  EXPECT_EQ(s.at("sys/gpu0/mem_total_bytes"), 16.0 * (1 << 30));
  EXPECT_EQ(s.at("sys/gpu1/temp_c"), 61);
  EXPECT_EQ(s.at("sys/gpu0/power_w"), 150);

  SystemSampler without(::getpid(), "/nonexistent/libnvidia-ml.so.1");
  EXPECT_EQ(without.gpus(), 0u);
  EXPECT_NE(without.gpu_note().find("NVML not found"), std::string::npos) << without.gpu_note();
  for (const auto& [name, value] : without.sample()) EXPECT_EQ(name.find("sys/gpu"), std::string::npos) << name;
}

// Real /proc readings: a busy process tree uses CPU, a large allocation
// shows in its resident memory, and the host figures are plausible.
TEST(SystemSampler, FollowsTheTrainingProcessTree) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);  // so that both go with one kill
    // A grandchild that spins, under a child that holds 256 MiB.
    if (::fork() == 0) {
      volatile uint64_t i = 0;
      for (;;) i = i + 1;
    }
    std::vector<char> big(256u << 20);
    std::memset(big.data(), 1, big.size());
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(child, child);
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  SystemSampler sampler(child, "");
  (void)sampler.sample();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto s = as_map(sampler.sample());
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(s.count("sys/cpu_percent"));
  EXPECT_GT(s.at("sys/cpu_percent"), 5.0);
  EXPECT_GT(s.at("sys/rss_bytes"), 200.0 * (1 << 20));
  EXPECT_GT(s.at("sys/host_mem_used_bytes"), s.at("sys/rss_bytes"));
  EXPECT_GE(s.at("sys/load1"), 0.0);
  EXPECT_TRUE(s.count("sys/net_rx_bytes_per_sec"));
}

// The recorder writes samples as rows of their own, keyed by the last step
// the stream gave, that count neither as steps nor as losses; run.meta says
// what was sampled.
TEST(SystemSampler, RecorderWritesSamplesAsRowsOfTheirOwn) {
  TempDir tmp;
  const double before = core::time_now();
  RecorderOptions options;
  options.system_metrics = std::chrono::milliseconds(50);
  options.training_pid = ::getpid();
  options.nvml_library = FAKE_NVML_PATH;
  auto rec = Recorder::start(tmp.path(), store::RunMetaFile{core::Uuid::random_v4(), "p", 1.0, "sidecar", {}},
                             std::nullopt, std::move(options));
  ASSERT_TRUE(rec);
  (void)(*rec)->handle(core::MetricsRegistered{{{core::MetricId{0}, "loss"}}});
  auto sample_rows = [&] {
    size_t n = 0;
    for (const auto& line : read_lines(tmp / "metrics.jsonl")) n += line.find("\"sys/") != std::string::npos;
    return n;
  };
  for (uint64_t step = 0; step < 3; ++step) {
    (void)(*rec)->handle(core::MetricsBatch{step, 0, core::Phase::Train, {{core::MetricId{0}, 1.0}}});
    // Ticks until the step's sample is written (one was taken at the start).
    ASSERT_TRUE(zilk::testing::eventually([&] {
      (*rec)->tick();
      return sample_rows() >= step + 2;
    })) << read_text(tmp / "metrics.jsonl");
  }
  ASSERT_TRUE((*rec)->finish(FinishInfo{}));
  const double after = core::time_now();
  size_t sys_rows = 0, loss_rows = 0;
  double last_time = before;
  for (const auto& line : read_lines(tmp / "metrics.jsonl")) {
    // Samples carry the time they were taken, training rows the time their
    // event came in: in file order, never going back.
    auto row = core::metric_record_from_json(line);
    ASSERT_TRUE(row && row->time) << line;
    EXPECT_GE(*row->time, last_time) << line;
    EXPECT_LE(*row->time, after) << line;
    last_time = *row->time;
    if (line.find("\"loss\"") != std::string::npos) {
      ++loss_rows;
      EXPECT_EQ(line.find("sys/"), std::string::npos) << line;  // never merged into a training row
    } else {
      ++sys_rows;
      EXPECT_NE(line.find("\"sys/gpu0/util_percent\":37.0"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(loss_rows, 3u);
  EXPECT_GE(sys_rows, 3u);
  EXPECT_EQ((*rec)->dropped(), 0u);
  const std::string summary = read_text(tmp / "summary.json");
  EXPECT_NE(summary.find("\"steps\": 3"), std::string::npos) << summary;
  const std::string meta = read_text(tmp / "run.meta");
  EXPECT_NE(meta.find("\"system_metrics\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"gpus\": 2"), std::string::npos) << meta;
}

}  // namespace
}  // namespace sampler_test
}  // namespace zilk::engine
