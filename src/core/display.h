// What every view of a run shows the same way besides numbers (core/format.h):
// the chart it opens on, the order of its metrics, and its alerts with
// repeated spikes folded. The browser pages carry the same rules in
// JavaScript (src/web/pages/chart.js); tests/core/display_cases.json holds
// the cases both are checked against.
//
// Pure functions; thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types.h"

namespace zilk::core {

// The machine's own metrics (what the recorder's sampler writes).
inline constexpr std::string_view kSystemPrefix = "sys/";
bool is_system_metric(std::string_view name);

// A name's group: its text up to and including the first "/", or "" for a
// name without one.
std::string_view metric_group(std::string_view name);

// The metric a view opens on, as an index into `names` (in order of first
// sample): the first one whose name contains "loss" (ASCII case ignored)
// outside the machine's metrics, else the first of the training's metrics,
// else the first; nothing when there are no names.
template <class Names, class NameOf>
std::optional<size_t> default_metric(const Names& names, NameOf name_of);
std::optional<size_t> default_metric(const std::vector<std::string>& names);

// The order metrics are shown in, as indices into `names` (in order of first
// sample): the training's groups in order of their first metric, each group's
// metrics together in order of first sample, then the machine's metrics.
template <class Names, class NameOf>
std::vector<size_t> display_order(const Names& names, NameOf name_of);
std::vector<size_t> display_order(const std::vector<std::string>& names);

// Spike alerts of one metric ("NAME spiked at step N ...", the anomaly
// detector's message, with the alert's step) less than this many steps after
// the previous one of that metric are shown as one line.
inline constexpr uint64_t kSpikeFoldSteps = 100;

// One line of a folded alert list: the alert shown (the newest of its
// spikes, `newest` indexing the list given), how many alerts it stands for,
// and the step of the first of them.
struct FoldedAlert {
  size_t newest = 0;
  size_t count = 1;
  std::optional<uint64_t> first_step;
};

// The metric a spike alert names, or nothing for another alert.
std::optional<std::string_view> spiked_metric(const AlertRecord& alert);
// The lines of `alerts` (oldest first) with spikes folded, oldest first
// (each placed at its newest alert). Recorded events are not changed.
std::vector<FoldedAlert> fold_spikes(const std::deque<AlertRecord>& alerts);
// The text of a folded line: the alert's message, with " (×N since step S)"
// when it stands for more than one.
std::string folded_text(const std::deque<AlertRecord>& alerts, const FoldedAlert& line);

// The compact system panel of a dashboard: the machine's metrics that say
// most, from their latest values (name, value), as short items in this order:
//   "cpu"   sys/cpu_percent                                "45.3%"
//   "rss"   sys/rss_bytes                                  "1.2 GB"
//   "host"  sys/host_mem_used_bytes                        "3.34 GB"
//   "gpu<i>" sys/gpu<i>/util_percent, mem_used_bytes,
//           mem_total_bytes, temp_c (those there)          "93% 12.1/17.2 GB 65°C"
// Items whose metrics are absent are left out; nothing at all without any.
struct SystemItem {
  std::string label;
  std::string value;
};
std::vector<SystemItem> system_panel(const std::vector<std::pair<std::string_view, double>>& latest);

// ---------------------------------------------------------------------------

bool contains_loss(std::string_view name);

template <class Names, class NameOf>
std::optional<size_t> default_metric(const Names& names, NameOf name_of) {
  std::optional<size_t> training, any;
  size_t i = 0;
  for (const auto& n : names) {
    const std::string_view name = name_of(n);
    if (!any) any = i;
    if (!is_system_metric(name)) {
      if (contains_loss(name)) return i;
      if (!training) training = i;
    }
    ++i;
  }
  return training ? training : any;
}

template <class Names, class NameOf>
std::vector<size_t> display_order(const Names& names, NameOf name_of) {
  // Each metric's group rank: groups in order of first sight, the machine's last.
  std::unordered_map<std::string_view, size_t> groups;
  std::vector<size_t> rank;
  for (const auto& n : names) {
    const std::string_view name = name_of(n);
    if (is_system_metric(name)) {
      rank.push_back(SIZE_MAX);
      continue;
    }
    const std::string_view g = metric_group(name);
    rank.push_back(groups.try_emplace(g, groups.size()).first->second);
  }
  std::vector<size_t> order(rank.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank[a] < rank[b]; });
  return order;
}

}  // namespace zilk::core
