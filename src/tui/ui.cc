#include "tui/ui.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <type_traits>

#include "core/utf8.h"
#include "tui/panel.h"

namespace zilk::tui {
namespace {

template <class T>
void push_capped(std::deque<T>& ring, T value, size_t cap) {
  ring.push_back(std::move(value));
  while (ring.size() > cap) ring.pop_front();
}

enum class CompKind { Root, CurDir, ParentDir, Normal };
struct Component {
  CompKind kind;
  std::filesystem::path text;
};

// The parts of a path that name something: its root, a leading ".", then
// the named parts and ".." (the empty part after a trailing "/" and any
// interior "." name nothing).
std::vector<Component> components(const std::filesystem::path& path) {
  std::vector<Component> out;
  bool first = true;
  for (const std::filesystem::path& part : path) {
    if (part.has_root_directory()) {
      out.push_back({CompKind::Root, part});
      continue;
    }
    if (part == ".") {
      if (first && out.empty()) out.push_back({CompKind::CurDir, part});
    } else if (part == "..") {
      out.push_back({CompKind::ParentDir, part});
    } else if (!part.empty()) {
      out.push_back({CompKind::Normal, part});
    }
    first = false;
  }
  return out;
}

// The name of the directory holding the checkpoint, else the file's stem,
// else the whole text.
std::string source_text(std::string_view text) {
  const std::filesystem::path path(text);
  const auto comps = components(path);
  const bool has_parent = !comps.empty() && comps.back().kind != CompKind::Root;
  if (has_parent && comps.size() >= 2 && comps[comps.size() - 2].kind == CompKind::Normal)
    return comps[comps.size() - 2].text.native();
  if (!comps.empty() && comps.back().kind == CompKind::Normal) return comps.back().text.stem().native();
  return std::string(text);
}

bool is_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Style fg(Rgb c, bool bold = false) { return Style{c, std::nullopt, bold}; }

Line header_line(const UiState& s) {
  return Line{
      {s.project, fg(kTerracotta, true)},
      {"  ", {}},
      {"step " + std::to_string(s.step), fg(kCream)},
      {"  ", {}},
      {std::string(core::display_name(s.phase)), fg(kWarmGray)},
      {"  ", {}},
      {s.finished ? "finished" : "running", fg(kWarmGray)},
  };
}

Line metrics_line(const UiState& s) {
  if (s.metrics.empty()) return Line{{"waiting for metrics…", fg(kWarmGray)}};
  Line line;
  line.reserve(s.metrics.size() * 2);
  for (size_t i = 0; i < s.metrics.size(); ++i) {
    const MetricView& m = s.metrics[i];
    const Style st = i == s.selected ? fg(kTerracotta, true) : fg(kCream);
    line.push_back({m.label + "=" + format_fixed4(m.latest), st});
    line.push_back({"   ", {}});
  }
  return line;
}

Line alerts_line(const UiState& s) {
  if (s.alerts.empty()) return Line{{"no alerts — all calm", fg(kWarmGray)}};
  const core::AlertRecord& a = s.alerts.back();
  Rgb colour = kWarmGray;
  if (a.severity == core::Severity::Warning) colour = kAmber;
  if (a.severity == core::Severity::Critical) colour = kTerracotta;
  return Line{{a.message, fg(colour)}};
}

}  // namespace

UiState UiState::with_labels(const LabelList& labels, UiLimits limits) {
  UiState s;
  s.limits_ = limits;
  for (const auto& [id, label] : labels) s.labels[id] = label;
  return s;
}

void UiState::set_baseline(std::vector<core::BaselineSeries> series) { baseline = std::move(series); }

void UiState::record(core::MetricId id, uint64_t at_step, double value) {
  auto it = labels.find(id);
  std::string label = it != labels.end() ? it->second : "m" + std::to_string(id.value);
  MetricView* view = nullptr;
  for (MetricView& m : metrics) {
    if (m.id == id) {
      view = &m;
      break;
    }
  }
  if (view == nullptr) {
    metrics.push_back(MetricView{id, {}, value, {}, {}});
    view = &metrics.back();
  }
  if (view->label != label) view->label = std::move(label);
  view->latest = value;
  view->history.push_back(value);
  view->steps.push_back(at_step);
  if (view->history.size() > limits_.max_points) {
    view->history.pop_front();
    if (!view->steps.empty()) view->steps.pop_front();
  }
}

void UiState::apply(const core::Event& event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, core::Metric>) {
          step = e.step;
          record(e.id, e.step, e.value);
        } else if constexpr (std::is_same_v<T, core::MetricsBatch>) {
          step = e.step;
          for (const auto& [id, v] : e.values) record(id, e.step, v);
        } else if constexpr (std::is_same_v<T, core::PhaseChange>) {
          phase = e.phase;
          push_capped(phases, PhaseSpan{step, e.phase}, limits_.max_markers);
        } else if constexpr (std::is_same_v<T, core::Checkpoint>) {
          push_capped(checkpoints, Checkpoint{checkpoint_label(e.path), e.step},
                      limits_.max_markers);
        } else if constexpr (std::is_same_v<T, core::Alert>) {
          push_capped(alerts, e.alert, limits_.max_alerts);
        } else if constexpr (std::is_same_v<T, core::RunStarted>) {
          project = e.meta.project;
        } else if constexpr (std::is_same_v<T, core::MetricsRegistered>) {
          for (const auto& [id, name] : e.names) {
            labels[id] = name;
            for (MetricView& m : metrics) {
              if (m.id == id) {
                m.label = name;
                break;
              }
            }
          }
        } else if constexpr (std::is_same_v<T, core::RunFinished>) {
          finished = true;
        }
      },
      event.data());
}

std::string checkpoint_label(std::string_view path) {
  const std::string source = core::to_valid_utf8(source_text(path));
  const size_t sep = source.find_first_of("-_");
  if (sep != std::string::npos && sep >= 5 && source.compare(0, 5, "phase") == 0 &&
      is_ascii_digits(std::string_view(source).substr(5, sep - 5)))
    return source.substr(sep + 1);
  return source;
}

std::string format_fixed4(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.4f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

Block block(std::string title) {
  return Block{std::move(title), fg(kWarmGray), fg(kTerracotta, true)};
}

void render(Frame& frame, const UiState& state) {
  const auto regions = split_vertical(
      frame.area(), {Constraint::length(3), Constraint::length(3), Constraint::min(3),
                     Constraint::length(3)});
  Buffer& buf = frame.buffer();
  Paragraph{{header_line(state)}, block("Zilk")}.render(regions[0], buf);
  Paragraph{{metrics_line(state)}, block("Metrics")}.render(regions[1], buf);
  if (state.selected < state.metrics.size()) {
    const Rect chart_area = regions[2];
    const size_t w = chart_area.width >= 2 ? chart_area.width - 2u : 0;
    const size_t h = chart_area.height >= 2 ? chart_area.height - 2u : 0;
    ChartPanel panel = render_chart(state, state.metrics[state.selected], w, h);
    Paragraph{std::move(panel.lines), block(std::move(panel.title))}.render(chart_area, buf);
  } else {
    block("Chart").render(regions[2], buf);
  }
  Paragraph{{alerts_line(state)}, block("Alerts")}.render(regions[3], buf);
}

}  // namespace zilk::tui
