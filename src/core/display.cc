#include "core/display.h"

#include <map>

#include "core/format.h"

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

std::vector<SystemItem> system_panel(const std::vector<std::pair<std::string_view, double>>& latest) {
  std::map<std::string_view, double, std::less<>> v(latest.begin(), latest.end());
  std::vector<SystemItem> out;
  auto one = [&](const char* label, std::string_view name) {
    auto it = v.find(name);
    if (it != v.end()) out.push_back({label, format_metric(name, it->second)});
  };
  one("cpu", "sys/cpu_percent");
  one("rss", "sys/rss_bytes");
  one("host", "sys/host_mem_used_bytes");
  // GPUs in index order, each from its own metrics.
  std::map<uint64_t, std::string> gpus;
  for (const auto& [name, value] : latest) {
    constexpr std::string_view kGpu = "sys/gpu";
    if (name.substr(0, kGpu.size()) != kGpu) continue;
    const size_t slash = name.find('/', kGpu.size());
    if (slash == std::string_view::npos || slash == kGpu.size()) continue;
    uint64_t index = 0;
    bool digits = true;
    for (char c : name.substr(kGpu.size(), slash - kGpu.size())) {
      if (c < '0' || c > '9' || index > 1000000) digits = false;
      index = index * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!digits) continue;
    if (gpus.count(index)) continue;
    const std::string base(name.substr(0, slash + 1));
    std::string text;
    auto add = [&](std::string part) {
      if (!text.empty()) text += ' ';
      text += part;
    };
    if (auto it = v.find(base + "util_percent"); it != v.end()) add(format_metric(it->first, it->second));
    auto used = v.find(base + "mem_used_bytes"), total = v.find(base + "mem_total_bytes");
    if (used != v.end() && total != v.end()) {
      // "12.1/17.2 GB": the used amount in the total's prefix.
      const std::string t = format_metric(total->first, total->second);
      const size_t sp = t.rfind(' ');
      const std::string u = format_metric(used->first, used->second);
      const size_t usp = u.rfind(' ');
      if (sp != std::string::npos && usp != std::string::npos && u.substr(usp) == t.substr(sp))
        add(u.substr(0, usp) + "/" + t);
      else
        add(u + "/" + t);
    } else if (used != v.end()) {
      add(format_metric(used->first, used->second));
    }
    if (auto it = v.find(base + "temp_c"); it != v.end()) add(format_metric(it->first, it->second));
    if (!text.empty()) gpus.emplace(index, std::move(text));
  }
  for (auto& [index, text] : gpus) out.push_back({"gpu" + std::to_string(index), std::move(text)});
  return out;
}

}  // namespace zilk::core
