// Differential libFuzzer target for the socket frame body reader.
//
// event_from_msgpack reads the common METRICS_BATCH shape directly and gives
// every other body to the general decoder (a tree, then the shared decoding
// rules). For any bytes, the fast path on and off must give the same event
// or the same error; neither may read past the buffer (AddressSanitizer
// sees the exact-size copy made here).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/decode.h"

namespace {

[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "disagreement: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy: one byte read past the end is a report.
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::string_view bytes(copy.get(), size);

  auto fast = zilk::core::event_from_msgpack(bytes);
  auto general = zilk::core::event_from_msgpack(bytes, {.fast_path = false});
  if (fast.has_value() != general.has_value()) disagree("fast path and general decoder disagree on success");
  // Written form compares every field, bit for bit (NaN as null, -0.0 apart).
  if (fast ? zilk::core::to_json(*fast) != zilk::core::to_json(*general)
           : fast.error().to_string() != general.error().to_string())
    disagree("fast path and general decoder give different answers");
  return 0;
}
