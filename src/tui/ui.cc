#include "tui/ui.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/utf8.h"
#include "tui/panel.h"

namespace zilk::tui {
namespace {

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
  const char* status = s.paused ? "paused" : s.finished ? "finished" : s.lost ? "lost" : "running";
  Line line{{s.project, fg(kTerracotta, true)}};
  if (s.run_name) {
    line.push_back({"  ", {}});
    line.push_back({*s.run_name, fg(kCream, true)});
  }
  line.insert(line.end(), {
                              {"  ", {}},
                              {"step " + std::to_string(s.step), fg(kCream)},
                              {"  ", {}},
                              {std::string(core::display_name(s.phase)), fg(kWarmGray)},
                              {"  ", {}},
                              {status, fg(s.lost && !s.paused && !s.finished ? kAmber : kWarmGray)},
                              {"  ? keys", fg(kWarmGray)},
                          });
  return line;
}

// The metrics, wrapped at `width` columns onto at most `max_lines` lines;
// when they need more, the lines shown are those around the selected one.
std::vector<Line> metrics_lines(const UiState& s, size_t width, size_t max_lines) {
  if (s.metrics.empty()) return {Line{{"waiting for metrics…", fg(kWarmGray)}}};
  std::vector<Line> lines(1);
  size_t used = 0, selected_line = 0;
  for (size_t i = 0; i < s.metrics.size(); ++i) {
    const MetricView& m = s.metrics[i];
    std::string text = m.label + "=" + format_fixed4(m.latest);
    const size_t w = text_width(text) + 3;
    if (used > 0 && used + w > width + 3) {
      lines.emplace_back();
      used = 0;
    }
    const Style st = i == s.selected ? fg(kTerracotta, true) : fg(kCream);
    if (i == s.selected) selected_line = lines.size() - 1;
    lines.back().push_back({std::move(text), st});
    lines.back().push_back({"   ", {}});
    used += w;
  }
  if (max_lines == 0) max_lines = 1;
  if (lines.size() <= max_lines) return lines;
  const size_t first = selected_line < max_lines ? 0 : selected_line + 1 - max_lines;
  return std::vector<Line>(lines.begin() + static_cast<std::ptrdiff_t>(first),
                           lines.begin() + static_cast<std::ptrdiff_t>(first + max_lines));
}

Rgb severity_colour(core::Severity sev) {
  if (sev == core::Severity::Warning) return kAmber;
  if (sev == core::Severity::Critical) return kTerracotta;
  return kWarmGray;
}

// The newest alert, and below it the newest CRITICAL one when a later,
// milder alert would otherwise hide it.
std::vector<Line> alerts_lines(const UiState& s) {
  if (s.alerts.empty()) return {Line{{"no alerts — all calm", fg(kWarmGray)}}};
  const core::AlertRecord& a = s.alerts.back();
  std::vector<Line> lines{Line{{a.message, fg(severity_colour(a.severity))}}};
  if (s.last_critical && !(a == *s.last_critical))
    lines.push_back(Line{{"CRITICAL ", fg(kTerracotta, true)},
                         {s.last_critical->message, fg(kTerracotta)}});
  return lines;
}

std::string alerts_title(const UiState& s) {
  if (s.alerts.empty()) return "Alerts";
  return "Alerts (" + std::to_string(s.alerts.size()) + ")  ·  a: list";
}

std::vector<Line> help_lines() {
  const std::pair<const char*, const char*> keys[] = {
      {"1-9", "chart metric 1-9"},
      {"Tab → ↓", "next metric"},
      {"Shift+Tab ← ↑", "previous metric"},
      {"/", "find a metric by typing part of its name (Enter keeps, Esc goes back)"},
      {"a", "list of all alerts"},
      {"p", "pause / resume the screen"},
      {"?", "this help"},
      {"Esc", "close this view"},
      {"q", "quit"},
  };
  std::vector<Line> lines;
  for (const auto& [key, what] : keys) {
    std::string k = key;
    k.append(k.size() < 16 ? 16 - text_width(k) : 1, ' ');
    lines.push_back(Line{{k, fg(kTerracotta, true)}, {what, fg(kCream)}});
  }
  return lines;
}

// Newest first, as many as fit.
std::vector<Line> alert_list_lines(const UiState& s, size_t rows) {
  std::vector<Line> lines;
  for (auto it = s.alerts.rbegin(); it != s.alerts.rend() && lines.size() < rows; ++it) {
    std::string where = it->step ? "step " + std::to_string(*it->step) : "";
    where.append(where.size() < 12 ? 12 - where.size() : 1, ' ');
    std::string sev(core::wire_name(it->severity));
    sev.append(sev.size() < 9 ? 9 - sev.size() : 1, ' ');
    lines.push_back(Line{{where, fg(kWarmGray)},
                         {sev, fg(severity_colour(it->severity), true)},
                         {it->message, fg(severity_colour(it->severity))}});
  }
  if (lines.empty()) lines.push_back(Line{{"no alerts — all calm", fg(kWarmGray)}});
  return lines;
}

std::string pad_left(std::string text, size_t width) {
  const size_t w = text_width(text);
  if (w < width) text.insert(0, width - w, ' ');
  return text;
}

// The chart panel with its axes: value labels in a gutter on the left (top,
// middle and bottom rows), the step range on a line below. Panels too small
// for axes get the bare chart.
void render_chart_region(const UiState& state, const Rect& area, Buffer& buf) {
  const size_t w = area.width >= 2 ? area.width - 2u : 0;
  const size_t h = area.height >= 2 ? area.height - 2u : 0;
  const MetricView& view = state.metrics[state.selected];
  const ChartSeries series = chart_series(view);
  std::string labels[3];
  size_t gutter = 0;
  const bool axes = !series.steps.empty() && h >= 3 && w >= 24;
  if (axes) {
    labels[0] = format_axis(series.hi);
    labels[2] = format_axis(series.lo);
    for (const auto& l : labels) gutter = std::max(gutter, text_width(l));
    // The middle label is computed below once the rows are known.
    gutter = std::min<size_t>(std::max<size_t>(gutter, 4) + 1, w / 3);
  }
  const size_t cw = axes ? w - gutter : w;
  const size_t ch = axes ? h - 1 : h;
  ChartPanel panel = render_chart(state, view, series, cw, ch);
  if (axes) {
    // The value of a row is that of its top dot row (4 per character row).
    const size_t mid = ch / 2;
    const double top = 4.0 * static_cast<double>(ch) - 1.0;
    const double range = series.hi - series.lo;
    labels[1] = ch >= 5 ? format_axis(series.lo + range * (top - 4.0 * static_cast<double>(mid)) / top) : "";
    for (size_t r = 0; r < panel.lines.size(); ++r) {
      std::string label;
      if (r == 0) label = labels[0];
      else if (r + 1 == ch) label = labels[2];
      else if (r == mid) label = labels[1];
      std::string cell = pad_left(label, gutter - 1);
      if (text_width(cell) > gutter - 1) cell.clear();
      cell = pad_left(cell, gutter - 1) + (label.empty() ? " " : "┤");
      panel.lines[r].insert(panel.lines[r].begin(), Span{std::move(cell), fg(kWarmGray)});
    }
    const std::string first = std::to_string(panel.first_step);
    const std::string last = std::to_string(panel.last_step);
    std::string axis = std::string(gutter, ' ') + first;
    const size_t room = w - std::min(w, text_width(axis));
    if (room > last.size() + 6) {
      std::string mid_text = "step";
      const size_t gap = room - last.size();
      const size_t left = (gap - mid_text.size()) / 2;
      axis += std::string(left, ' ') + mid_text + std::string(gap - left - mid_text.size(), ' ') + last;
    }
    panel.lines.push_back(Line{{axis, fg(kWarmGray)}});
  }
  Paragraph{std::move(panel.lines), block(std::move(panel.title))}.render(area, buf);
}

void render_overlay(const UiState& state, const Rect& area, Buffer& buf) {
  const size_t rows = area.height >= 2 ? area.height - 2u : 0;
  if (state.overlay == UiState::Overlay::Help)
    Paragraph{help_lines(), block("Keys  ·  Esc closes")}.render(area, buf);
  else
    Paragraph{alert_list_lines(state, rows),
              block("All alerts, newest first (" + std::to_string(state.alerts.size()) + ")  ·  Esc closes")}
        .render(area, buf);
}

}  // namespace

Checkpoint CheckpointLabels::of(const core::Checkpoint& c) { return Checkpoint{checkpoint_label(c.path), c.step}; }

UiState::UiState(UiLimits limits)
    : RunFold(core::RunLimits{.whole_points = limits.whole_points,
                              .newest_points = 0,
                              .columns = limits.columns,
                              .max_alerts = limits.max_alerts,
                              .max_phases = limits.max_markers,
                              .max_checkpoints = limits.max_markers}) {}

UiState UiState::with_labels(const LabelList& labels, UiLimits limits) {
  UiState s(limits);
  s.learn(labels);
  return s;
}

void UiState::set_baseline(std::vector<core::BaselineSeries> series) { baseline = std::move(series); }

void UiState::record(core::MetricId id, uint64_t at_step, double value) {
  const size_t known = metrics.size();
  RunFold::record(id, at_step, value);
  if (metrics.size() != known) auto_select();
}

void UiState::take_backlog(core::Backlog backlog) {
  take_histories(backlog);
  auto_select();
  for (const core::Event& e : backlog.events) apply(e);
}

void UiState::apply(const core::Event& event) {
  const size_t known = metrics.size();
  RunFold::apply(event);
  if (metrics.size() != known || event.is<core::MetricsRegistered>()) auto_select();
}

void UiState::auto_select() {
  if (user_selected) return;
  selected = find_metric("loss").value_or(0);
}

void UiState::select(size_t index) {
  if (index >= metrics.size()) return;
  selected = index;
  user_selected = true;
}

void UiState::select_next() {
  if (!metrics.empty()) select((selected + 1) % metrics.size());
}

void UiState::select_prev() {
  if (!metrics.empty()) select((selected + metrics.size() - 1) % metrics.size());
}

std::optional<size_t> UiState::find_metric(std::string_view text) const {
  auto lower = [](std::string v) {
    for (char& c : v)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return v;
  };
  const std::string needle = lower(std::string(text));
  for (size_t i = 0; i < metrics.size(); ++i)
    if (lower(metrics[i].label).find(needle) != std::string::npos) return i;
  return std::nullopt;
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

std::string format_axis(double v) {
  if (!std::isfinite(v)) return format_fixed4(v);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.4g", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

Block block(std::string title) {
  return Block{std::move(title), fg(kWarmGray), fg(kTerracotta, true)};
}

void render(Frame& frame, const UiState& state) {
  const Rect area = frame.area();
  const size_t inner_width = area.width >= 2 ? area.width - 2u : 0;
  // Metrics wrap onto up to three lines; a CRITICAL alert that a newer one
  // would hide gets a second alerts line.
  std::vector<Line> metric_lines = metrics_lines(state, inner_width, 3);
  std::vector<Line> alert_lines = alerts_lines(state);
  const auto regions = split_vertical(
      area, {Constraint::length(3), Constraint::length(static_cast<uint16_t>(2 + metric_lines.size())),
             Constraint::min(3), Constraint::length(static_cast<uint16_t>(2 + alert_lines.size()))});
  Buffer& buf = frame.buffer();
  Paragraph{{header_line(state)}, block("Zilk")}.render(regions[0], buf);
  std::string metrics_title = "Metrics";
  if (state.overlay == UiState::Overlay::Search) metrics_title += "  ·  find: " + state.search + "▏";
  Paragraph{std::move(metric_lines), block(std::move(metrics_title))}.render(regions[1], buf);
  if (state.overlay == UiState::Overlay::Help || state.overlay == UiState::Overlay::Alerts)
    render_overlay(state, regions[2], buf);
  else if (state.selected < state.metrics.size())
    render_chart_region(state, regions[2], buf);
  else
    block("Chart").render(regions[2], buf);
  Paragraph{std::move(alert_lines), block(alerts_title(state))}.render(regions[3], buf);
}

}  // namespace zilk::tui
