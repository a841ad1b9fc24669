#include "core/display.h"

#include <map>

namespace zilk::core {

bool is_system_metric(std::string_view name) { return name.substr(0, kSystemPrefix.size()) == kSystemPrefix; }

std::string_view metric_group(std::string_view name) {
  const size_t slash = name.find('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
}

bool contains_loss(std::string_view name) {
  constexpr std::string_view kLoss = "loss";
  for (size_t i = 0; i + kLoss.size() <= name.size(); ++i) {
    size_t k = 0;
    while (k < kLoss.size() && (name[i + k] | 0x20) == kLoss[k]) ++k;
    if (k == kLoss.size()) return true;
  }
  return false;
}

std::optional<size_t> default_metric(const std::vector<std::string>& names) {
  return default_metric(names, [](const std::string& n) { return std::string_view(n); });
}

std::vector<size_t> display_order(const std::vector<std::string>& names) {
  return display_order(names, [](const std::string& n) { return std::string_view(n); });
}

std::optional<std::string_view> spiked_metric(const AlertRecord& alert) {
  constexpr std::string_view kSpiked = " spiked at step ";
  const std::string_view m = alert.message;
  const size_t at = m.rfind(kSpiked);
  if (at == std::string_view::npos || at == 0 || !alert.step) return std::nullopt;
  return m.substr(0, at);
}

std::vector<FoldedAlert> fold_spikes(const std::deque<AlertRecord>& alerts) {
  struct Open {
    size_t line;
    uint64_t last_step;
  };
  std::vector<FoldedAlert> lines;
  std::vector<bool> gone;  // lines folded into a later one
  std::map<std::string_view, Open, std::less<>> open;
  for (size_t i = 0; i < alerts.size(); ++i) {
    const auto metric = spiked_metric(alerts[i]);
    if (metric) {
      const uint64_t step = *alerts[i].step;
      auto it = open.find(*metric);
      if (it != open.end()) {
        const uint64_t last = it->second.last_step;
        const uint64_t gap = step >= last ? step - last : last - step;
        if (gap < kSpikeFoldSteps) {
          FoldedAlert moved = lines[it->second.line];
          gone[it->second.line] = true;
          moved.newest = i;
          ++moved.count;
          lines.push_back(moved);
          gone.push_back(false);
          it->second = Open{lines.size() - 1, step};
          continue;
        }
      }
      open[*metric] = Open{lines.size(), step};
    }
    lines.push_back(FoldedAlert{i, 1, alerts[i].step});
    gone.push_back(false);
  }
  std::vector<FoldedAlert> out;
  out.reserve(lines.size());
  for (size_t k = 0; k < lines.size(); ++k)
    if (!gone[k]) out.push_back(lines[k]);
  return out;
}

std::string folded_text(const std::deque<AlertRecord>& alerts, const FoldedAlert& line) {
  std::string text = alerts[line.newest].message;
  if (line.count > 1) {
    text += " (\u00d7" + std::to_string(line.count);
    if (line.first_step) text += " since step " + std::to_string(*line.first_step);
    text += ")";
  }
  return text;
}

}  // namespace zilk::core
