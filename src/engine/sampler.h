// SystemSampler: the machine's own metrics while a run records, read from
// /proc and, where a GPU driver is installed, from NVML loaded at run time
// (dlopen of libnvidia-ml.so.1; no build dependency on any GPU package).
//
// Each sample is a list of (name, value) under names that start with
// "sys/":
//   sys/cpu_percent                 CPU use of the training process tree (100 = one core)
//   sys/rss_bytes                   resident memory of the tree
//   sys/disk_read_bytes_per_sec     storage reads of the tree
//   sys/disk_write_bytes_per_sec    storage writes of the tree
//   sys/host_mem_used_bytes         MemTotal - MemAvailable
//   sys/load1                       the 1-minute load average
//   sys/net_rx_bytes_per_sec        all interfaces but loopback
//   sys/net_tx_bytes_per_sec
//   sys/gpu<i>/util_percent, sys/gpu<i>/mem_used_bytes, sys/gpu<i>/mem_total_bytes,
//   sys/gpu<i>/temp_c, sys/gpu<i>/power_w
// Rates and CPU use are over the time since the previous sample; the first
// sample has none of them. A value that cannot be read is left out.
//
// Thread safety: owned by the recorder's driving thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zilk::engine {

class SystemSampler {
 public:
  using Sample = std::vector<std::pair<std::string, double>>;

  // `root`: the training process (its descendants count too); `nvml`: the
  // library to load for GPUs (empty: none).
  explicit SystemSampler(pid_t root, const std::string& nvml = "libnvidia-ml.so.1");
  ~SystemSampler();
  SystemSampler(const SystemSampler&) = delete;
  SystemSampler& operator=(const SystemSampler&) = delete;

  Sample sample();

  // How many GPUs NVML reported, and, when there are none, why (said once
  // in run.meta).
  unsigned gpus() const;
  const std::string& gpu_note() const { return gpu_note_; }
  void set_root(pid_t root) { root_ = root; }

 private:
  struct Nvml;
  struct Totals {
    uint64_t cpu_ticks = 0;
    uint64_t read_bytes = 0;
    uint64_t write_bytes = 0;
    uint64_t net_rx = 0;
    uint64_t net_tx = 0;
    bool io_known = false;
    bool net_known = false;
  };

  pid_t root_;
  std::unique_ptr<Nvml> nvml_;
  std::string gpu_note_;
  std::optional<Totals> last_;
  std::chrono::steady_clock::time_point last_at_;
  long ticks_per_sec_;
  long page_size_;
};

}  // namespace zilk::engine
