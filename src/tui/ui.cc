#include "tui/ui.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/display.h"
#include "core/format.h"
#include "core/rate.h"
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
    // The root leaves `first` set, so the test below also needs `out` to be empty: the "." in
    // "/./a" is dropped, while "./a" yields CurDir and then Normal.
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
  // "runs/phase2-sft/model.pt" gives "phase2-sft". For "/model.pt" the part before the last is the
  // root, not a named directory, so the stem "model" is used; ".." has neither and comes back
  // whole.
  const bool has_parent = !comps.empty() && comps.back().kind != CompKind::Root;
  if (has_parent && comps.size() >= 2 && comps[comps.size() - 2].kind == CompKind::Normal)
    return comps[comps.size() - 2].text.native();
  if (!comps.empty() && comps.back().kind == CompKind::Normal) return comps.back().text.stem().native();
  return std::string(text);
}

// True for an empty string as well, so checkpoint_label shortens "phase-sft" to "sft" just as it
// does "phase2-sft".
bool is_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Style fg(Rgb c, bool bold = false) { return Style{c, std::nullopt, bold}; }

// The latest value of the metric labelled `label`, if there is one.
std::optional<double> latest_of(const UiState& s, std::string_view label) {
  for (const MetricView& m : s.metrics)
    if (m.label == label) return m.latest;
  return std::nullopt;
}

Line header_line(const UiState& s) {
  const char* status = s.paused ? "paused" : s.finished ? "finished" : s.lost ? "lost" : "running";
  Line line{{s.project, fg(kTerracotta, true)}};
  if (s.run_name || !s.run_dir_name.empty()) {
    line.push_back({"  ", {}});
    line.push_back({s.run_name ? *s.run_name : s.run_dir_name, fg(kCream, true)});
  }
  line.insert(line.end(), {
                              {"  ", {}},
                              {"step " + std::to_string(s.step), fg(kCream)},
                              {"  ", {}},
                              {std::string(core::display_name(s.phase)), fg(kWarmGray)},
                              {"  ", {}},
                              {status, fg(s.lost && !s.paused && !s.finished ? kAmber : kWarmGray)},
                          });
  std::optional<double> elapsed = s.duration_secs;
  if (!elapsed && s.start_time_secs > 0 && s.clock_secs >= s.start_time_secs)
    elapsed = s.clock_secs - s.start_time_secs;
  if (elapsed) line.insert(line.end(), {{"  ", {}}, {"elapsed " + core::format_duration(*elapsed), fg(kCream)}});
  if (!s.finished)
    if (auto eta = latest_of(s, core::kEtaSecsName); eta && std::isfinite(*eta))
      line.insert(line.end(), {{"  ", {}}, {"eta " + core::format_duration(*eta), fg(kCream)}});
  line.push_back({"  ? keys", fg(kWarmGray)});
  return line;
}

// The compact system panel: the machine's latest figures on one line, or
// nothing when the run has none.
std::optional<Line> system_line(const UiState& s) {
  std::vector<std::pair<std::string_view, double>> latest;
  for (const MetricView& m : s.metrics)
    if (core::is_system_metric(m.label)) latest.emplace_back(m.label, m.latest);
  const auto items = core::system_panel(latest);
  if (items.empty()) return std::nullopt;
  Line line;
  for (const core::SystemItem& item : items) {
    if (!line.empty()) line.push_back({"  ", {}});
    line.push_back({item.label + " ", fg(kWarmGray)});
    line.push_back({item.value, fg(kCream)});
  }
  return line;
}

// Where the selected metric is in the shown order.
size_t shown_position(const std::vector<size_t>& order, size_t selected) {
  for (size_t k = 0; k < order.size(); ++k)
    if (order[k] == selected) return k;
  return 0;
}

// The metrics in `order` (the shown order), wrapped at `width` columns onto
// at most `max_lines` lines; when they need more, the lines shown are those
// around the selected one.
std::vector<Line> metrics_lines(const UiState& s, const std::vector<size_t>& order, size_t width, size_t max_lines) {
  if (s.metrics.empty()) return {Line{{"waiting for metrics…", fg(kWarmGray)}}};
  std::vector<Line> lines(1);
  size_t used = 0, selected_line = 0;
  for (size_t i : order) {
    const MetricView& m = s.metrics[i];
    std::string text = m.label + "=" + core::format_metric(m.label, m.latest);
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

// The newest alert (repeated spikes folded into it), and below it the newest
// CRITICAL one when a later, milder alert would otherwise hide it.
std::vector<Line> alerts_lines(const UiState& s) {
  if (s.alerts.empty()) return {Line{{"no alerts — all calm", fg(kWarmGray)}}};
  const auto folded = core::fold_spikes(s.alerts);
  const core::AlertRecord& a = s.alerts.back();
  std::vector<Line> lines{Line{{core::folded_text(s.alerts, folded.back()), fg(severity_colour(a.severity))}}};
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
      {"z", "zoom the selected chart to full size / back to the grid"},
      {"a", "list of all alerts (spikes close together folded)"},
      {"t", "list of text samples, newest first (when the run logs texts)"},
      {"d", "next distribution (when the run logs several)"},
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

// Newest first, as many as fit, spikes of one metric close together folded.
std::vector<Line> alert_list_lines(const UiState& s, size_t rows) {
  std::vector<Line> lines;
  const auto folded = core::fold_spikes(s.alerts);
  for (auto line = folded.rbegin(); line != folded.rend() && lines.size() < rows; ++line) {
    const core::AlertRecord* it = &s.alerts[line->newest];
    std::string where = it->step ? "step " + std::to_string(*it->step) : "";
    where.append(where.size() < 12 ? 12 - where.size() : 1, ' ');
    std::string sev(core::wire_name(it->severity));
    sev.append(sev.size() < 9 ? 9 - sev.size() : 1, ' ');
    lines.push_back(Line{{where, fg(kWarmGray)},
                         {sev, fg(severity_colour(it->severity), true)},
                         {core::folded_text(s.alerts, *line), fg(severity_colour(it->severity))}});
  }
  if (lines.empty()) lines.push_back(Line{{"no alerts — all calm", fg(kWarmGray)}});
  return lines;
}

// Measures display columns, not bytes, so multi-byte text lines up too. Text already at or over
// the width is returned unchanged, which callers must handle themselves.
std::string pad_left(std::string text, size_t width) {
  const size_t w = text_width(text);
  if (w < width) text.insert(0, width - w, ' ');
  return text;
}

// The chart panel of `view` with its axes: round values labelled in a
// gutter on the left at the rows they fall on, the step range on a line
// below. Panels too small for axes get the bare chart. The selected chart of
// a grid has a terracotta border.
void render_chart_region(const UiState& state, const MetricView& view, const Rect& area, Buffer& buf,
                         bool highlight) {
  const size_t w = area.width >= 2 ? area.width - 2u : 0;
  const size_t h = area.height >= 2 ? area.height - 2u : 0;
  const ChartSeries series = chart_series(view);
  const bool axes = !series.steps.empty() && h >= 3 && w >= 24;
  const size_t ch = axes ? h - 1 : h;
  // Round ticks about three rows apart, each on the row its value falls on.
  std::vector<std::string> row_labels(ch);
  size_t gutter = 0;
  if (axes) {
    const auto ticks = core::axis_ticks(series.lo, series.hi, std::max<size_t>(ch / 3, 2));
    const auto texts = core::format_ticks(ticks, core::unit_of(view.label));
    const double top = 4.0 * static_cast<double>(ch) - 1.0;
    const double range = series.hi - series.lo;
    for (size_t k = 0; k < ticks.size(); ++k) {
      const double y = range > 0 ? (ticks[k] - series.lo) / range * top : 0;
      const double r = std::floor((top - y) / 4.0 + 1e-9);
      if (!(r >= 0) || r >= static_cast<double>(ch)) continue;
      row_labels[static_cast<size_t>(r)] = texts[k];
    }
    for (const auto& l : row_labels) gutter = std::max(gutter, text_width(l));
    gutter = std::min<size_t>(std::max<size_t>(gutter, 4) + 1, w / 3);
  }
  const size_t cw = axes ? w - gutter : w;
  ChartPanel panel = render_chart(state, view, series, cw, ch);
  if (axes) {
    for (size_t r = 0; r < panel.lines.size(); ++r) {
      const std::string& label = r < row_labels.size() ? row_labels[r] : std::string();
      std::string cell = pad_left(label, gutter - 1);
      if (text_width(cell) > gutter - 1) cell.clear();
      cell = pad_left(cell, gutter - 1) + (cell.find_first_not_of(' ') == std::string::npos ? " " : "┤");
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
  Block b = block(std::move(panel.title));
  if (highlight) b.border_style = fg(kTerracotta);
  Paragraph{std::move(panel.lines), std::move(b)}.render(area, buf);
}

// Charts of the metrics as shown, a page of the grid at a time: the page
// holding the selected metric (zoomed: that one alone). Returns the page's
// first and last positions in `order` (the shown order).
std::pair<size_t, size_t> render_charts(const UiState& state, const std::vector<size_t>& order, const Rect& area,
                                        Buffer& buf) {
  const size_t pos = shown_position(order, state.selected);
  GridShape shape = state.zoomed ? GridShape{} : grid_shape(area.width, area.height);
  const size_t per_page = shape.cols * shape.rows;
  const size_t first = state.zoomed ? pos : pos / per_page * per_page;
  const size_t count = std::min(per_page, order.size() - first);
  if (count == 1) shape = GridShape{};
  // Rows and columns of the page, the last row holding what is left.
  const size_t rows = (count + shape.cols - 1) / shape.cols;
  for (size_t k = 0; k < count; ++k) {
    const size_t r = k / shape.cols, c = k % shape.cols;
    const size_t in_row = std::min(shape.cols, count - r * shape.cols);
    const uint16_t y0 = static_cast<uint16_t>(area.y + area.height * r / rows);
    const uint16_t y1 = static_cast<uint16_t>(area.y + area.height * (r + 1) / rows);
    const uint16_t x0 = static_cast<uint16_t>(area.x + area.width * c / in_row);
    const uint16_t x1 = static_cast<uint16_t>(area.x + area.width * (c + 1) / in_row);
    const size_t index = order[first + k];
    render_chart_region(state, state.metrics[index], Rect{x0, y0, static_cast<uint16_t>(x1 - x0),
                                                          static_cast<uint16_t>(y1 - y0)},
                        buf, count > 1 && index == state.selected);
  }
  return {first, first + count - 1};
}

void render_overlay(const UiState& state, const Rect& area, Buffer& buf) {
  const size_t rows = area.height >= 2 ? area.height - 2u : 0;
  if (state.overlay == UiState::Overlay::Help)
    Paragraph{help_lines(), block("Keys  ·  Esc closes")}.render(area, buf);
  else if (state.overlay == UiState::Overlay::Texts)
    Paragraph{text_list_lines(state.media, rows, area.width >= 2 ? area.width - 2u : 0),
              block("Texts, newest first (" + std::to_string(state.media.texts_seen) + ")  ·  Esc closes")}
        .render(area, buf);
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
  // Growth of the list is how a new metric is noticed; further values for known metrics leave the
  // selection alone.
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
  media.apply(event);
  if (const auto* started = event.get_if<core::RunStarted>()) start_time_secs = started->meta.start_time_secs;
  if (const auto* done = event.get_if<core::RunFinished>()) duration_secs = done->duration_secs;
  if (metrics.size() != known || event.is<core::MetricsRegistered>()) auto_select();
}

void UiState::auto_select() {
  if (user_selected) return;
  selected = core::default_metric(metrics, [](const MetricView& m) { return std::string_view(m.label); }).value_or(0);
}

void UiState::select(size_t index) {
  // An index past the end is ignored without setting `user_selected`, so asking for a seventh
  // metric when there are three leaves automatic selection on.
  if (index >= metrics.size()) return;
  selected = index;
  user_selected = true;
}

void UiState::select_shown(size_t k) {
  const std::vector<size_t> order = shown_order();
  if (k < order.size()) select(order[k]);
}

std::vector<size_t> UiState::shown_order() const {
  return core::display_order(metrics, [](const MetricView& m) { return std::string_view(m.label); });
}

void UiState::select_next() {
  if (metrics.empty()) return;
  const std::vector<size_t> order = shown_order();
  select(order[(shown_position(order, selected) + 1) % order.size()]);
}

void UiState::select_prev() {
  if (metrics.empty()) return;
  const std::vector<size_t> order = shown_order();
  select(order[(shown_position(order, selected) + order.size() - 1) % order.size()]);
}

// Returns the first label containing the text, folding only ASCII letters; other bytes must match
// exactly. Empty text matches the first metric, if there is one.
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
  // Drops a "phase" prefix with its digits up to the first separator only: "phase2_sft_v3" becomes
  // "sft_v3", while "phaseA-x" stays whole because "A" is not a digit.
  if (sep != std::string::npos && sep >= 5 && source.compare(0, 5, "phase") == 0 &&
      is_ascii_digits(std::string_view(source).substr(5, sep - 5)))
    return source.substr(sep + 1);
  return source;
}

GridShape grid_shape(size_t width, size_t height) {
  return GridShape{std::clamp<size_t>(width / 80, 1, 4), std::clamp<size_t>(height / 16, 1, 4)};
}

Block block(std::string title) {
  return Block{std::move(title), fg(kWarmGray), fg(kTerracotta, true)};
}

void render(Frame& frame, const UiState& state) {
  const Rect area = frame.area();
  const size_t inner_width = area.width >= 2 ? area.width - 2u : 0;
  const std::vector<size_t> order = state.shown_order();
  // Metrics wrap onto up to three lines; a CRITICAL alert that a newer one
  // would hide gets a second alerts line.
  std::vector<Line> metric_lines = metrics_lines(state, order, inner_width, 3);
  std::vector<Line> alert_lines = alerts_lines(state);
  std::vector<Line> header{header_line(state)};
  if (auto sys = system_line(state)) header.push_back(std::move(*sys));
  const auto regions = split_vertical(
      area, {Constraint::length(static_cast<uint16_t>(2 + header.size())),
             Constraint::length(static_cast<uint16_t>(2 + metric_lines.size())), Constraint::min(3),
             Constraint::length(static_cast<uint16_t>(2 + alert_lines.size()))});
  Buffer& buf = frame.buffer();
  Paragraph{std::move(header), block("Zilk")}.render(regions[0], buf);
  std::string metrics_title = "Metrics";
  Rect chart_area = regions[2];
  const bool overlaid = state.overlay == UiState::Overlay::Help || state.overlay == UiState::Overlay::Alerts ||
                        state.overlay == UiState::Overlay::Texts;
  if (!overlaid && !state.media.empty() && chart_area.height >= 12) {
    // The media panel below the charts: a third of the area, 8 to 14 rows.
    const uint16_t media_h = std::clamp<uint16_t>(static_cast<uint16_t>(chart_area.height / 3), 8, 14);
    const auto parts = split_vertical(chart_area, {Constraint::min(3), Constraint::length(media_h)});
    chart_area = parts[0];
    render_media(state.media, state.run_dir_path, parts[1], buf);
  }
  if (overlaid) {
    render_overlay(state, regions[2], buf);
  } else if (state.selected < state.metrics.size()) {
    const auto [first, last] = render_charts(state, order, chart_area, buf);
    if (state.zoomed) {
      metrics_title += "  ·  zoomed, z: grid";
    } else if (last > first) {
      metrics_title += "  ·  charts " + std::to_string(first + 1) + "-" + std::to_string(last + 1) + " of " +
                       std::to_string(state.metrics.size()) + "  ·  z: zoom";
    } else if (state.metrics.size() > 1) {
      metrics_title += "  ·  chart " + std::to_string(first + 1) + " of " + std::to_string(state.metrics.size());
    }
  } else {
    block("Chart").render(chart_area, buf);
  }
  if (state.overlay == UiState::Overlay::Search) metrics_title += "  ·  find: " + state.search + "▏";
  Paragraph{std::move(metric_lines), block(std::move(metrics_title))}.render(regions[1], buf);
  Paragraph{std::move(alert_lines), block(alerts_title(state))}.render(regions[3], buf);
}

}  // namespace zilk::tui
