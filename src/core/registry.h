// MetricRegistry: interning of metric names into dense 16-bit MetricIds.
//
// Ids are handed out in registration order starting at 0 and never change or
// go away; names are exact byte strings (case-sensitive, the empty name is a
// name). The registry holds at most kMaxMetrics names.
//
// Thread safety: none inside. A registry shared between threads (the engine's
// caller and worker) sits behind one mutex held for each whole operation,
// including a registration and the entries_from that announces it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types.h"

namespace zilk::core {

// Ids are 16-bit, so at most 65 536 distinct names (ids 0..65535).
inline constexpr size_t kMaxMetrics = 65536;

class MetricRegistry {
 public:
  MetricRegistry();

  // The id of `name`, registering it if new; nothing when the registry is
  // full and the name is new.
  std::optional<MetricId> try_register(std::string_view name);
  // As try_register, but a 65 537th distinct name is a caller bug: fatal.
  MetricId register_metric(std::string_view name);

  // Copies of the (id, name) pairs with id >= start, in id order. Pattern for
  // announcing newcomers: n = size(); register...; entries_from(n).
  std::vector<std::pair<MetricId, std::string>> entries_from(size_t start) const;

  // The id of an already registered name.
  std::optional<MetricId> find(std::string_view name) const;
  // The name behind `id`, or nullptr when no name has that id yet.
  const std::string* name_of(MetricId id) const {
    return id.value < names_.size() ? &names_[id.value] : nullptr;
  }
  // Position i holds the name of id i.
  const std::vector<std::string>& names() const { return names_; }
  size_t size() const { return names_.size(); }

 private:
  // Seeded per registry so that the bucket layout cannot be predicted from
  // names that arrive from outside (the tailer reads them from files).
  struct SeededHash {
    using is_transparent = void;
    uint64_t seed = 0;
    size_t operator()(std::string_view s) const;
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  std::vector<std::string> names_;
  std::unordered_map<std::string, MetricId, SeededHash, NameEq> index_;
};

}  // namespace zilk::core
