// A stand-in for the GPU driver's management library: the entry points the
// sampler loads, answering for two GPUs with fixed readings.
#include <cstdint>

namespace {
struct Utilization {
  unsigned gpu, memory;
};
struct Memory {
  unsigned long long total, free, used;
};
int devices[2];
}  // namespace

extern "C" {
int nvmlInit_v2() { return 0; }
int nvmlShutdown() { return 0; }
int nvmlDeviceGetCount_v2(unsigned* n) {
  *n = 2;
  return 0;
}
int nvmlDeviceGetHandleByIndex_v2(unsigned i, void** d) {
  if (i >= 2) return 2;
  *d = &devices[i];
  return 0;
}
static unsigned index_of(void* d) { return static_cast<unsigned>(static_cast<int*>(d) - devices); }
int nvmlDeviceGetUtilizationRates(void* d, Utilization* u) {
  u->gpu = 37 + index_of(d);
  u->memory = 10;
  return 0;
}
int nvmlDeviceGetMemoryInfo(void* d, Memory* m) {
  m->total = 16ull << 30;
  m->used = (1ull << 30) * (index_of(d) + 1);
  m->free = m->total - m->used;
  return 0;
}
int nvmlDeviceGetTemperature(void* d, int sensor, unsigned* t) {
  if (sensor != 0) return 2;
  *t = 60 + index_of(d);
  return 0;
}
int nvmlDeviceGetPowerUsage(void*, unsigned* milliwatts) {
  *milliwatts = 150000;
  return 0;
}
}
