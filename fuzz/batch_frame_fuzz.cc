// Differential libFuzzer target for the socket frame body reader and the
// log writer's batch lines.
//
// event_from_msgpack reads the common METRICS_BATCH shape directly and gives
// every other body to the general decoder (a tree, then the shared decoding
// rules). For any bytes, the fast path on and off must give the same event
// or the same error; neither may read past the buffer (AddressSanitizer
// sees the exact-size copy made here).
//
// A batch that decodes (with distinct ids, small enough to be laid out) is
// then written the writer's fast ways, its numbers formatted by the writer
// or beforehand by the producer: both must give the plain lines of the
// event and of its row; and each number's forms (the logs' and the CSV
// export's) must be the ones laid out the slow and obvious way from
// std::to_chars.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.h"
#include "store/batch_lines.h"
#include "../tests/json_numbers.h"

namespace {

[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "disagreement: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

// The batch's lines through its layout, both ways, against the plain lines.
void check_laid_out(const zilk::core::MetricsBatch& b) {
  using namespace zilk;
  for (const auto& [id, value] : b.values) {
    char buf[core::kMaxJsonNumber];
    if (std::string(buf, core::write_json_number(buf, value)) != zilk::testing::reference_json_number(value))
      disagree("a number's written form differs from the reference");
    char plain[core::kMaxPlainNumber];
    if (std::string(plain, core::write_plain_number(plain, value)) != zilk::testing::reference_plain_number(value))
      disagree("a number's plain form differs from the reference");
  }
  if (b.values.size() > store::LaidOutBatch::kMaxValues) return;
  std::vector<core::MetricId> ids;
  core::MetricRecord row{b.step, b.epoch, b.phase, {}};
  for (const auto& [id, value] : b.values) {
    for (core::MetricId seen : ids)
      if (seen == id) return;
    ids.push_back(id);
    row.values.emplace("m" + std::to_string(id.value), value);
  }
  std::vector<store::RowLayout::Entry> entries;
  for (const auto& [name, value] : row.values) {
    for (uint32_t i = 0; i < b.values.size(); ++i)
      if (name == "m" + std::to_string(b.values[i].first.value)) entries.push_back({name, i});
  }
  const store::RowLayout layout(ids, entries);
  const auto laid_out = store::LaidOutBatch::from(b, layout);
  if (!laid_out) disagree("a batch of its layout's shape is not laid out");
  const std::string want_event = core::to_json(core::Event(b)) + "\n", want_row = core::to_json(row) + "\n";
  std::string line(std::max(layout.event_line_room(), layout.row_line_room()), '\0');
  auto same = [&](const store::BatchLines& lines) {
    return std::string(line.data(), lines.write_event_line(line.data())) == want_event &&
           std::string(line.data(), lines.write_row_line(line.data())) == want_row;
  };
  store::NumberCache cache;
  if (!same(store::BatchLines(*laid_out, cache))) disagree("laid-out lines differ from the plain lines");
  store::FormattedBatch formatted(*laid_out);
  formatted.numbers.format(formatted.batch, cache);  // the cache hits now
  if (!same(store::BatchLines(formatted))) disagree("pre-formatted lines differ from the plain lines");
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
  if (fast)
    if (const auto* b = fast->get_if<zilk::core::MetricsBatch>()) check_laid_out(*b);
  return 0;
}
