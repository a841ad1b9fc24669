#include "store/batch_lines.h"

#include <algorithm>
#include <cstring>

#include "core/json_put.h"

namespace zilk::store {

using core::MetricId;
using core::MetricsBatch;

char* NumberCache::write(char* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // The top kSlotBits bits of the product pick the slot, so the index stays below 2^kSlotBits.
  // Values that share a slot simply replace each other.
  Slot& slot = slots_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
  // Comparing bits instead of values keeps 0.0 and -0.0 apart and lets a NaN match itself. The
  // length test is needed because the bits of 0.0 are all zero and would match a zeroed slot.
  if (slot.bits != bits || slot.len == 0) {
    slot.bits = bits;
    slot.len = static_cast<uint8_t>(core::write_json_number(slot.text, v) - slot.text);
  }
  // The caller must have room for all of slot.text at p, however short the number is.
  std::memcpy(p, slot.text, sizeof slot.text);  // fixed size: one wide move
  return p + slot.len;
}

void append_json(std::string& out, const core::Event& e, NumberCache& cache) {
  if (const auto* b = e.get_if<core::MetricsBatch>())
    return core::put::batch_line(out, *b, e.time(), [&cache](char* p, double v) { return cache.write(p, v); });
  core::append_json(out, e);
}

void append_json(std::string& out, const core::MetricRecord& r, NumberCache& cache) {
  core::put::row_line(out, r, [&cache](char* p, double v) { return cache.write(p, v); });
}

namespace {

// Short texts are copied in one fixed-size move; the line's room allows for
// it, and the sources are padded to be readable that far.
constexpr size_t kWideCopy = 32;

// For a short text, 32 bytes must be readable at `text` and writable at `p`. A 3-byte text
// advances p by 3, and the next piece overwrites the 29 surplus bytes.
char* put_padded(char* p, const char* text, size_t len) {
  if (len <= kWideCopy) {
    std::memcpy(p, text, kWideCopy);
    return p + len;
  }
  std::memcpy(p, text, len);
  return p + len;
}

// Text i of `texts`, which lie end to end, text i ending at ends[i].
char* put_text(char* p, const std::string& texts, const std::vector<uint32_t>& ends, size_t i) {
  const uint32_t from = i == 0 ? 0 : ends[i - 1];
  return put_padded(p, texts.data() + from, ends[i] - from);
}

}  // namespace

RowLayout::RowLayout(std::span<const MetricId> ids, std::span<const Entry> entries)
    : ids_(ids.begin(), ids.end()) {
  char text[8 + 20];
  for (size_t i = 0; i < ids.size(); ++i) {
    char* p = text;
    if (i) *p++ = ',';
    *p++ = '[';
    p = core::put::uint(p, ids[i].value);
    *p++ = ',';
    id_texts_.append(text, p);
    id_ends_.push_back(static_cast<uint32_t>(id_texts_.size()));
  }
  size_t names = 0;
  for (const Entry& e : entries) names += e.name.size();
  std::string key(1 + 2 + 6 * names + 1, '\0');  // room for the longest escaped key
  size_t longest_key = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    char* p = key.data();
    if (k) *p++ = ',';
    p = core::put::string(p, entries[k].name);
    *p++ = ':';
    keys_.append(key.data(), p);
    key_ends_.push_back(static_cast<uint32_t>(keys_.size()));
    at_.push_back(entries[k].at);
    longest_key = std::max(longest_key, static_cast<size_t>(p - key.data()));
  }
  id_texts_.append(kWideCopy, '\0');
  keys_.append(kWideCopy, '\0');
  // Fixed parts and the position (96), then per value its segment and its
  // number, each copied wide.
  event_room_ = 128 + 96 + (8 + kMaxJsonNumber) + ids.size() * (2 * kWideCopy + 2);
  row_room_ = 128 + 96 + (8 + kMaxJsonNumber) + keys_.size() + entries.size() * (2 * kWideCopy + 2);
}

// The order counts too: the same ids in another order do not fit, as values are later found by
// position alone.
bool RowLayout::fits(const MetricsBatch& b) const {
  if (b.values.size() != ids_.size()) return false;
  for (size_t i = 0; i < ids_.size(); ++i)
    if (b.values[i].first != ids_[i]) return false;
  return true;
}

bool LaidOutBatch::fits(const MetricsBatch& b, const RowLayout& layout) {
  return b.values.size() <= kMaxValues && layout.fits(b);
}

void LaidOutBatch::assign(const MetricsBatch& b, const RowLayout& row_layout, std::optional<double> at) {
  step = b.step;
  time = at;
  epoch = b.epoch;
  phase = b.phase;
  for (size_t i = 0; i < b.values.size(); ++i) values[i] = b.values[i].second;
  layout = &row_layout;
}

std::optional<LaidOutBatch> LaidOutBatch::from(const MetricsBatch& b, const RowLayout& layout,
                                               std::optional<double> time) {
  std::optional<LaidOutBatch> out;
  if (fits(b, layout)) out.emplace().assign(b, layout, time);
  return out;
}

MetricsBatch LaidOutBatch::to_batch() const {
  MetricsBatch b{step, epoch, phase, {}};
  b.values.reserve(layout->size());
  for (size_t i = 0; i < layout->size(); ++i) b.values.emplace_back(layout->ids()[i], values[i]);
  return b;
}

void BatchNumbers::format(const LaidOutBatch& b, NumberCache& cache) {
  for (size_t i = 0; i < b.layout->size(); ++i)
    lens[i] = static_cast<uint8_t>(cache.write(text[i], b.values[i]) - text[i]);
}

BatchLines::BatchLines(const LaidOutBatch& b, NumberCache& cache) : b_(b), numbers_(&own_) {
  put_position();
  own_.format(b, cache);
}

// Borrows numbers already formatted, so `f` must live until the lines are written.
BatchLines::BatchLines(const FormattedBatch& f) : b_(f.batch), numbers_(&f.numbers) { put_position(); }

void BatchLines::put_position() {
  position_len_ = static_cast<uint8_t>(core::put::position(position_, b_.step, b_.epoch, b_.phase) - position_);
  time_len_ = static_cast<uint8_t>(core::put::time_field(time_, b_.time) - time_);
}

// The position fields, shared by both lines.
char* BatchLines::put_position_text(char* p) const {
  std::memcpy(p, position_, sizeof position_);
  return p + position_len_;
}

char* BatchLines::put_number(char* p, size_t i) const {
  return put_padded(p, numbers_->text[i], numbers_->lens[i]);
}

char* BatchLines::write_event_line(char* p) const {
  const RowLayout& layout = *b_.layout;
  p = core::put::text(p, "{\"type\":\"METRICS_BATCH\",\"data\":{");
  p = core::put::text(put_position_text(p), "\"values\":[");
  for (size_t i = 0; i < layout.ids_.size(); ++i) {
    p = put_number(put_text(p, layout.id_texts_, layout.id_ends_, i), i);
    *p++ = ']';
  }
  p = core::put::text(p, "]}");
  std::memcpy(p, time_, sizeof time_);
  return core::put::text(p + time_len_, "}\n");
}

char* BatchLines::write_row_line(char* p) const {
  const RowLayout& layout = *b_.layout;
  *p++ = '{';
  p = core::put::text(put_position_text(p), "\"values\":{");
  for (size_t k = 0; k < layout.at_.size(); ++k)
    p = put_number(put_text(p, layout.keys_, layout.key_ends_, k), layout.at_[k]);
  *p++ = '}';
  std::memcpy(p, time_, sizeof time_);
  return core::put::text(p + time_len_, "}\n");
}

}  // namespace zilk::store
