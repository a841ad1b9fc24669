// Differential libFuzzer target for the socket frame body reader.
//
// event_from_msgpack reads the common METRICS_BATCH shape directly and gives
// every other body to the general decoder (a tree, then the shared decoding
// rules). For any bytes the direct reader accepts, the general decoder must
// give the same event; neither may read past the buffer (AddressSanitizer
// sees the exact-size copy made here).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/decode.h"
#include "core/decode_tree.h"

namespace {

[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "disagreement: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

bool same_number(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

bool same_batch(const zilk::core::MetricsBatch& a, const zilk::core::MetricsBatch& b) {
  if (a.step != b.step || a.epoch != b.epoch || a.phase != b.phase || a.values.size() != b.values.size())
    return false;
  for (size_t i = 0; i < a.values.size(); ++i)
    if (a.values[i].first != b.values[i].first || !same_number(a.values[i].second, b.values[i].second))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy: one byte read past the end is a report.
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::string_view bytes(copy.get(), size);

  auto fast = zilk::core::read_common_batch(bytes);
  auto general = zilk::core::event_from_msgpack_tree(bytes);
  auto entry = zilk::core::event_from_msgpack(bytes);
  if (fast) {
    if (!general) disagree("direct reader accepted bytes the general decoder refuses");
    const auto* g = general->get_if<zilk::core::MetricsBatch>();
    if (g == nullptr || !same_batch(*fast->get_if<zilk::core::MetricsBatch>(), *g))
      disagree("direct reader's batch differs from the general decoder's");
  }
  // The entry point answers exactly as the general decoder does.
  if (entry.has_value() != general.has_value()) disagree("entry point and general decoder disagree on success");
  if (!entry && entry.error().to_string() != general.error().to_string())
    disagree("entry point and general decoder give different errors");
  return 0;
}
