// The log writer's fast line types: a metrics batch laid out with the shape
// of its row, and the cache of number forms. The recorder lays a batch out
// (rows are planned once per batch shape); the writer turns it into the two
// lines, each number formatted once for both. The bytes are exactly those
// of core's append_json of the batch's event and of its row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/types.h"

namespace zilk::store {

using core::kMaxJsonNumber;

// Remembers the form of recently written numbers, for a writer that writes
// the same values again and again (a metric row repeats its event's values;
// a learning rate stays put for many steps). Direct-mapped by the value's
// bits; the output is exactly core::write_json_number's. Owned by one thread.
class NumberCache {
 public:
  // As core::write_json_number, but needs room for kMaxJsonNumber bytes at `p`
  // whatever the value.
  char* write(char* p, double v);

 private:
  static constexpr int kSlotBits = 8;
  struct Slot {
    uint64_t bits = 0;
    uint8_t len = 0;  // 0: empty
    char text[kMaxJsonNumber];
  };
  static_assert(kMaxJsonNumber >= 24, "the longest forms: -d.dddddddddddddddde-308, -0.0000ddddddddddddddddd");
  Slot slots_[1 << kSlotBits];
};
// append_json's bytes, with numbers through `cache`.
void append_json(std::string& out, const core::Event& e, NumberCache& cache);
void append_json(std::string& out, const core::MetricRecord& r, NumberCache& cache);

// The shape of a run of metrics batches: their ids in order, and where
// their values go in the metric row (the row's keys in row order, each with
// the index in the batch of the value it takes). Both lines' fixed texts
// (`[id,` of the event line, `"name":` of the row) are written once here.
// Never changed after it is made.
class RowLayout {
 public:
  struct Entry {
    std::string_view name;
    uint32_t at;
  };
  // Every `at` must be an index into `ids`.
  RowLayout(std::span<const core::MetricId> ids, std::span<const Entry> entries);

  // True when `b` has exactly these ids in this order.
  bool fits(const core::MetricsBatch& b) const;
  size_t size() const { return ids_.size(); }
  std::span<const core::MetricId> ids() const { return ids_; }
  // Upper bounds of the two lines' bytes as BatchLines lays them out.
  size_t event_line_room() const { return event_room_; }
  size_t row_line_room() const { return row_room_; }

 private:
  friend class BatchLines;
  std::vector<core::MetricId> ids_;
  std::string id_texts_;             // "[id," for each id, the first without its comma: ",[id,"
  std::vector<uint32_t> id_ends_;    // where each ends in id_texts_
  std::string keys_;                 // "\"name\":" for each entry, all but the first after a comma
  std::vector<uint32_t> key_ends_;   // where each ends in keys_
  std::vector<uint32_t> at_;
  size_t event_room_ = 0;
  size_t row_room_ = 0;
};

// A metrics batch of at most kMaxValues values held inline, with the layout
// of its shape: how a recorder hands a batch and its row to the log writer
// without a heap block for either.
struct LaidOutBatch {
  static constexpr size_t kMaxValues = 16;
  // The values are left unset, even where a record or an optional is made
  // with one (which `= default` would zero): assign fills those it uses.
  LaidOutBatch() {}  // NOLINT(modernize-use-equals-default)
  uint64_t step = 0;
  uint32_t epoch = 0;
  core::Phase phase = core::Phase::Train;
  std::array<double, kMaxValues> values;
  const RowLayout* layout = nullptr;
  std::optional<double> time;  // the event's (core::Event::time)

  // Nothing when `b` has more than kMaxValues pairs or another shape.
  static std::optional<LaidOutBatch> from(const core::MetricsBatch& b, const RowLayout& layout,
                                          std::optional<double> time = std::nullopt);
  // Whether `b` can be laid out with `layout` (from gives something).
  static bool fits(const core::MetricsBatch& b, const RowLayout& layout);
  // Makes this `b` laid out with `row_layout`, which fits it, where it
  // lies: filled in its final place, a batch is not read back through a copy
  // that would wait for the stores just made.
  void assign(const core::MetricsBatch& b, const RowLayout& row_layout, std::optional<double> time = std::nullopt);
  core::MetricsBatch to_batch() const;
};

// The numbers of a laid-out batch in their written forms (write_json_number's).
struct BatchNumbers {
  char text[LaidOutBatch::kMaxValues][kMaxJsonNumber];
  uint8_t lens[LaidOutBatch::kMaxValues];
  void format(const LaidOutBatch& b, NumberCache& cache);
};

// A laid-out batch with its numbers written already: how a producer hands
// over a batch when it takes the formatting off a writer that is behind.
// The same two lines as the batch itself.
struct FormattedBatch {
  // Left unfilled (not zeroed, as `= default` would be under
  // make_unique): the producer lays its batch out in it.
  FormattedBatch() {}  // NOLINT(modernize-use-equals-default)
  explicit FormattedBatch(const LaidOutBatch& b) : batch(b) {}
  LaidOutBatch batch;
  BatchNumbers numbers;
};

// The two lines of a laid-out batch, byte for byte those of append_json of
// the batch's event and of its row (with the line feeds), each number and
// the shared position fields formatted once for both. The writers need the
// layout's room at `p`.
class BatchLines {
 public:
  BatchLines(const LaidOutBatch& b, NumberCache& cache);
  explicit BatchLines(const FormattedBatch& f);
  char* write_event_line(char* p) const;
  char* write_row_line(char* p) const;

 private:
  void put_position();
  char* put_position_text(char* p) const;
  char* put_number(char* p, size_t i) const;
  const LaidOutBatch& b_;
  const BatchNumbers* numbers_;
  char position_[96];
  uint8_t position_len_ = 0;
  char time_[8 + kMaxJsonNumber];  // ,"time":T (or nothing)
  uint8_t time_len_ = 0;
  BatchNumbers own_;  // when formatted here
};

}  // namespace zilk::store
