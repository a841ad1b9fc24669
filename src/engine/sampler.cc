#include "engine/sampler.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/fd.h"

namespace zilk::engine {
namespace {

// A small /proc file, whole (they are generated on read: one read is not
// always all of it).
bool read_small(const char* path, std::string& out) {
  out.clear();
  const core::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1 << 20)) break;
  }
  return !out.empty();
}

// The value after `key` in a "key: value" file (/proc/meminfo, /proc/N/io).
std::optional<uint64_t> field_after(std::string_view text, std::string_view key) {
  // A match counts only at the start of a line: "write_bytes:" also occurs inside
  // "cancelled_write_bytes:", which must not be taken for it. The text must be followed by a NUL,
  // as strtoull gets no length; the callers here pass a whole std::string.
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    return std::strtoull(text.data() + at + key.size(), nullptr, 10);
  }
  return std::nullopt;
}

struct ProcStat {
  pid_t ppid = 0;
  uint64_t ticks = 0;  // utime + stime
  uint64_t rss_pages = 0;
};

// /proc/<pid>/stat: the fields after the command name, which may hold
// spaces and parentheses, so the last ')' ends it.
std::optional<ProcStat> read_stat(const char* pid, std::string& buf) {
  char path[sizeof "/proc//stat" + sizeof(dirent::d_name)];  // any entry's name of /proc fits
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  if (!read_small(path, buf)) return std::nullopt;
  const size_t close = buf.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Field 3 (state) starts two bytes after ')'.
  const char* p = buf.c_str() + close + 2;
  ProcStat st;
  int field = 3;
  while (*p && field <= 24) {
    char* end = nullptr;
    if (field == 3) {
      ++p;  // the state letter
    } else {
      const unsigned long long v = std::strtoull(p, &end, 10);
      if (field == 4) st.ppid = static_cast<pid_t>(v);
      if (field == 14 || field == 15) st.ticks += v;
      if (field == 24) st.rss_pages = v;
      p = end;
    }
    while (*p == ' ') ++p;
    ++field;
  }
  return st;
}

}  // namespace

// NVML, loaded at run time. The few entry points used, by their C ABI.
struct SystemSampler::Nvml {
  using Device = void*;
  // The library fills these structs through a pointer, so field order and widths are part of its
  // ABI.
  struct Utilization {
    unsigned gpu, memory;
  };
  struct Memory {
    unsigned long long total, free, used;
  };
  void* lib = nullptr;
  int (*init)() = nullptr;
  int (*shutdown)() = nullptr;
  int (*count)(unsigned*) = nullptr;
  int (*handle)(unsigned, Device*) = nullptr;
  int (*utilization)(Device, Utilization*) = nullptr;
  int (*memory)(Device, Memory*) = nullptr;
  int (*temperature)(Device, int, unsigned*) = nullptr;
  int (*power)(Device, unsigned*) = nullptr;
  std::vector<Device> devices;

  // Shutdown lives inside the library, so it has to run before dlclose unmaps it.
  ~Nvml() {
    if (shutdown) shutdown();
    if (lib) ::dlclose(lib);
  }

  // Nothing, or why there are no GPUs.
  std::optional<std::string> load(const std::string& name) {
    lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return "NVML not found (" + name + ")";
    auto sym = [&](auto& fn, const char* symbol) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, symbol));
      return fn != nullptr;
    };
    if (!sym(init, "nvmlInit_v2") || !sym(shutdown, "nvmlShutdown") || !sym(count, "nvmlDeviceGetCount_v2") ||
        !sym(handle, "nvmlDeviceGetHandleByIndex_v2") || !sym(utilization, "nvmlDeviceGetUtilizationRates") ||
        !sym(memory, "nvmlDeviceGetMemoryInfo") || !sym(temperature, "nvmlDeviceGetTemperature") ||
        !sym(power, "nvmlDeviceGetPowerUsage")) {
      // Shutdown may already be resolved here, but init has not run; clearing it keeps the
      // destructor from calling it.
      shutdown = nullptr;
      return "NVML lacks an entry point (" + name + ")";
    }
    if (init() != 0) {
      shutdown = nullptr;
      return "NVML did not start";
    }
    unsigned n = 0;
    // From here on init has succeeded, so shutdown stays set and the destructor balances it even
    // on an error return.
    if (count(&n) != 0) return "NVML could not count GPUs";
    // A GPU whose handle cannot be had is skipped, and the metric names number the handles kept:
    // if only 0 and 2 succeed, they become gpu0 and gpu1.
    for (unsigned i = 0; i < n && i < 64; ++i) {
      Device d = nullptr;
      if (handle(i, &d) == 0) devices.push_back(d);
    }
    if (devices.empty()) return "NVML reports no GPU";
    return std::nullopt;
  }
};

SystemSampler::SystemSampler(pid_t root, const std::string& nvml)
    : root_(root), ticks_per_sec_(::sysconf(_SC_CLK_TCK)), page_size_(::sysconf(_SC_PAGESIZE)) {
  if (nvml.empty()) {
    gpu_note_ = "GPU metrics not asked for";
    return;
  }
  nvml_ = std::make_unique<Nvml>();
  if (auto why = nvml_->load(nvml)) {
    gpu_note_ = *why;
    // Dropping the object unloads the library and makes a null nvml_ the one sign of no GPUs.
    nvml_.reset();
  }
}

// Defined here because unique_ptr can only delete Nvml where its type is complete.
SystemSampler::~SystemSampler() = default;

unsigned SystemSampler::gpus() const { return nvml_ ? static_cast<unsigned>(nvml_->devices.size()) : 0; }

SystemSampler::Sample SystemSampler::sample() {
  Sample out;
  const auto now = std::chrono::steady_clock::now();
  Totals t;
  std::string buf;

  // The process tree: every process whose parent chain reaches root_.
  std::unordered_map<pid_t, ProcStat> procs;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // A process may exit between the listing and this read; it is then simply left out.
      if (auto st = read_stat(e->d_name, buf)) procs.emplace(static_cast<pid_t>(std::atoi(e->d_name)), *st);
    }
    ::closedir(d);
  }
  uint64_t rss_pages = 0;
  bool any = false;
  t.io_known = true;
  for (const auto& [pid, st] : procs) {
    if (root_ <= 0) break;  // no training process known yet
    pid_t p = pid;
    // With root 100, process 120 whose parent is 110, itself a child of 100, gets there in two
    // hops. An unknown parent becomes 0 and ends the walk; the hop limit ends it even if entries
    // read at different moments form a loop.
    for (int hops = 0; hops < 64 && p > 1 && p != root_; ++hops) {
      auto it = procs.find(p);
      p = it == procs.end() ? 0 : it->second.ppid;
    }
    if (p != root_) continue;
    any = true;
    t.cpu_ticks += st.ticks;
    rss_pages += st.rss_pages;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
    if (read_small(path, buf)) {
      t.read_bytes += field_after(buf, "read_bytes:").value_or(0);
      t.write_bytes += field_after(buf, "write_bytes:").value_or(0);
    } else {
      // One unreadable process makes the sum partial, so the disk rates are withheld for the whole
      // sample, and for the next one, which would compare against it.
      t.io_known = false;
    }
  }
  if (any) out.emplace_back("sys/rss_bytes", static_cast<double>(rss_pages) * static_cast<double>(page_size_));

  if (read_small("/proc/meminfo", buf)) {
    auto total = field_after(buf, "MemTotal:");
    auto avail = field_after(buf, "MemAvailable:");
    // The subtraction is unsigned, hence the check; meminfo counts in kB, hence the 1024.
    if (total && avail && *total >= *avail)
      out.emplace_back("sys/host_mem_used_bytes", static_cast<double>(*total - *avail) * 1024.0);
  }
  if (read_small("/proc/loadavg", buf)) out.emplace_back("sys/load1", std::strtod(buf.c_str(), nullptr));
  if (read_small("/proc/net/dev", buf)) {
    t.net_known = true;
    size_t line = buf.find('\n', buf.find('\n') + 1);  // past the two header lines
    while (line != std::string::npos && line + 1 < buf.size()) {
      const size_t next = buf.find('\n', line + 1);
      std::string_view l(buf.data() + line + 1, (next == std::string::npos ? buf.size() : next) - line - 1);
      const size_t colon = l.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = l.substr(0, colon);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        if (name != "lo") {
          char* p = const_cast<char*>(l.data()) + colon + 1;
          uint64_t fields[9] = {};
          // Each call resumes where the last one stopped. Eight receive columns come before the
          // transmit ones, so index 0 is bytes received and index 8 bytes sent.
          for (auto& f : fields) f = std::strtoull(p, &p, 10);
          t.net_rx += fields[0];
          t.net_tx += fields[8];
        }
      }
      line = next;
    }
  }

  if (last_) {
    const double secs = std::chrono::duration<double>(now - last_at_).count();
    if (secs > 0) {
      // A total can fall, for example when a child exits and takes its ticks with it. Going from
      // 900 to 700 gives 0 rather than a wrapped unsigned difference.
      auto rate = [&](uint64_t now_v, uint64_t then_v) {
        return now_v >= then_v ? static_cast<double>(now_v - then_v) / secs : 0.0;
      };
      // At 100 ticks per second, 300 more ticks over 2 seconds are 150 per second, which gives 150
      // percent, or one and a half cores.
      if (any)
        out.emplace_back("sys/cpu_percent",
                         100.0 * rate(t.cpu_ticks, last_->cpu_ticks) / static_cast<double>(ticks_per_sec_));
      if (any && t.io_known && last_->io_known) {
        out.emplace_back("sys/disk_read_bytes_per_sec", rate(t.read_bytes, last_->read_bytes));
        out.emplace_back("sys/disk_write_bytes_per_sec", rate(t.write_bytes, last_->write_bytes));
      }
      if (t.net_known && last_->net_known) {
        out.emplace_back("sys/net_rx_bytes_per_sec", rate(t.net_rx, last_->net_rx));
        out.emplace_back("sys/net_tx_bytes_per_sec", rate(t.net_tx, last_->net_tx));
      }
    }
  }
  // Replaced only after the rates are computed, as they need the older totals and time.
  last_ = t;
  last_at_ = now;

  if (nvml_) {
    for (size_t i = 0; i < nvml_->devices.size(); ++i) {
      const std::string gpu = "sys/gpu" + std::to_string(i) + "/";
      Nvml::Device d = nvml_->devices[i];
      Nvml::Utilization u{};
      // Each query stands alone: one the device does not answer leaves out its own values and no
      // others.
      if (nvml_->utilization(d, &u) == 0) out.emplace_back(gpu + "util_percent", u.gpu);
      Nvml::Memory m{};
      if (nvml_->memory(d, &m) == 0) {
        out.emplace_back(gpu + "mem_used_bytes", static_cast<double>(m.used));
        out.emplace_back(gpu + "mem_total_bytes", static_cast<double>(m.total));
      }
      unsigned temp = 0;
      if (nvml_->temperature(d, 0, &temp) == 0) out.emplace_back(gpu + "temp_c", temp);
      unsigned milliwatts = 0;
      if (nvml_->power(d, &milliwatts) == 0) out.emplace_back(gpu + "power_w", milliwatts / 1000.0);
    }
  }
  return out;
}

}  // namespace zilk::engine
