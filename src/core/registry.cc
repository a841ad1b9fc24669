/*
 * Gives metric names dense ids by keeping two structures in step: a vector whose position is the
 * id, and a hash index from name to id. try_register is where both grow, and register_metric turns
 * its refusal into a fatal error. The index hashes with a seed drawn once in the constructor, so
 * bucket layout differs between registries.
 */
#include "core/registry.h"

#include <cstring>
#include <random>

#include "core/error.h"

namespace zilk::core {

namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

uint64_t random_seed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

size_t MetricRegistry::SeededHash::operator()(std::string_view s) const {
  // Eight bytes at a time through a 64-bit finaliser; the length and the
  // seed enter the state first, so equal prefixes of different lengths and
  // different registries hash apart.
  uint64_t h = mix(seed ^ (s.size() * 0x9e3779b97f4a7c15ULL));
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w) + 0x9e3779b97f4a7c15ULL;
    p += 8;
    n -= 8;
  }
  // One to seven bytes remain here, so on a little-endian machine the top byte of w is zero and
  // takes the count n without overlap.
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = mix(h ^ w ^ (uint64_t{n} << 56));
  }
  return static_cast<size_t>(h);
}

MetricRegistry::MetricRegistry() : index_(16, SeededHash{random_seed()}, NameEq{}) {}

std::optional<MetricId> MetricRegistry::try_register(std::string_view name) {
  // The lookup precedes the capacity test, so a full registry still resolves known names. With
  // 65535 names stored the next id is 65535, the largest uint16_t.
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  size_t n = names_.size();
  if (n >= kMaxMetrics) return std::nullopt;
  MetricId id{static_cast<uint16_t>(n)};
  names_.emplace_back(name);
  index_.emplace(std::string(name), id);
  return id;
}

MetricId MetricRegistry::register_metric(std::string_view name) {
  auto id = try_register(name);
  if (!id) fatal("metric registry exceeded MAX_METRICS (65 536 distinct metrics)");
  return *id;
}

std::vector<std::pair<MetricId, std::string>> MetricRegistry::entries_from(size_t start) const {
  std::vector<std::pair<MetricId, std::string>> out;
  if (start >= names_.size()) return out;
  out.reserve(names_.size() - start);
  for (size_t i = start; i < names_.size(); ++i)
    out.emplace_back(MetricId{static_cast<uint16_t>(i)}, names_[i]);
  return out;
}

std::optional<MetricId> MetricRegistry::find(std::string_view name) const {
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  return std::nullopt;
}

}  // namespace zilk::core
