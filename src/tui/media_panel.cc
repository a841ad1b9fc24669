#include "tui/media_panel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.h"
#include "core/utf8.h"
#include "tui/widgets.h"

namespace zilk::tui {
namespace {

Style fg(Rgb c, bool bold = false) { return Style{c, std::nullopt, bold}; }

Block media_block(std::string title) { return Block{std::move(title), fg(kWarmGray), fg(kTerracotta, true)}; }

// `text` broken into lines of at most `width` cells: at its line feeds, then
// wherever a line is wider; the first `max_lines` of them. Control
// characters are escaped first.
std::vector<std::string> wrap(std::string_view text, size_t width, size_t max_lines) {
  std::vector<std::string> out;
  if (width == 0) return out;
  size_t start = 0;
  while (start <= text.size() && out.size() < max_lines) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = core::escape_for_terminal(text.substr(start, end - start));
    std::string piece;
    size_t used = 0;
    for (size_t i = 0; i < line.size();) {
      char32_t cp = 0;
      const size_t n = core::decode_utf8(line, i, cp);
      const std::string_view ch = std::string_view(line).substr(i, n == 0 ? 1 : n);
      const size_t w = text_width(ch);
      if (used + w > width && !piece.empty()) {
        out.push_back(std::move(piece));
        if (out.size() == max_lines) return out;
        piece.clear();
        used = 0;
      }
      piece += ch;
      used += w;
      i += n == 0 ? 1 : n;
    }
    out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

// The first `width` cells of `text` (escaped, first line only).
std::string first_line(std::string_view text, size_t width) {
  const auto lines = wrap(text.substr(0, std::min(text.find('\n'), text.size())), width, 1);
  return lines.empty() ? std::string() : lines.front();
}

std::string number(double v) { return core::format_number(v); }

}  // namespace

double bucket_quantile(const core::Distribution& d, double q) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (d.counts.empty() || d.edges.size() != d.counts.size() + 1) return nan;
  uint64_t total = 0;
  for (uint64_t c : d.counts) total += c;
  if (total == 0) return nan;
  const double target = std::clamp(q, 0.0, 1.0) * static_cast<double>(total);
  double below = 0;
  for (size_t i = 0; i < d.counts.size(); ++i) {
    const double c = static_cast<double>(d.counts[i]);
    if (c > 0 && below + c >= target) {
      const double f = std::clamp((target - below) / c, 0.0, 1.0);
      return d.edges[i] + f * (d.edges[i + 1] - d.edges[i]);
    }
    below += c;
  }
  return d.edges.back();
}

void MediaState::apply(const core::Event& event) {
  if (const auto* d = event.get_if<core::Distribution>()) {
    auto it = std::find_if(distributions.begin(), distributions.end(),
                           [&](const DistributionTrack& t) { return t.name == d->name; });
    if (it == distributions.end()) {
      if (distributions.size() >= kMaxDistributions) return;
      distributions.push_back(DistributionTrack{d->name, {}, {}});
      it = distributions.end() - 1;
    }
    BandPoint p{d->step, {}};
    for (size_t k = 0; k < kBandQuantiles.size(); ++k) p.q[k] = bucket_quantile(*d, kBandQuantiles[k]);
    it->bands.push_back(p);
    while (it->bands.size() > kMaxBandPoints) it->bands.pop_front();
    it->newest = *d;
  } else if (const auto* t = event.get_if<core::Text>()) {
    ++texts_seen;
    texts.push_back(TextSample{t->name, t->step, t->text});
    while (texts.size() > kMaxTexts) texts.pop_front();
  } else if (const auto* im = event.get_if<core::Image>()) {
    ++images_seen;
    images.push_back(ImageRef{im->name, im->step, im->width, im->height, im->format});
    while (images.size() > kMaxImages) images.pop_front();
  }
}

void MediaState::select_next() {
  if (!distributions.empty()) selected = (selected + 1) % distributions.size();
}

std::vector<Line> band_chart_lines(const DistributionTrack& track, size_t w, size_t h) {
  std::vector<Line> lines;
  if (w == 0 || h == 0) return lines;
  // The scale: the finite band ends over the whole track.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  uint64_t first = UINT64_MAX, last = 0;
  for (const BandPoint& p : track.bands) {
    first = std::min(first, p.step);
    last = std::max(last, p.step);
    for (double v : p.q)
      if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  if (!(lo <= hi)) lo = 0, hi = 1;
  if (hi == lo) lo -= 0.5, hi += 0.5;
  const size_t dots_x = 2 * w, dots_y = 4 * h;
  // Per dot column, the newest point at or before its step (points sorted
  // by step, a later one of the same step winning).
  std::vector<const BandPoint*> sorted;
  for (const BandPoint& p : track.bands) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](const BandPoint* a, const BandPoint* b) { return a->step < b->step; });
  std::vector<uint8_t> outer(w * h, 0), inner(w * h, 0);
  auto row_of = [&](double v) {
    const double y = (v - lo) / (hi - lo) * static_cast<double>(dots_y - 1);
    return static_cast<size_t>(std::clamp(std::lround(static_cast<double>(dots_y - 1) - y), 0L,
                                          static_cast<long>(dots_y - 1)));
  };
  static constexpr uint8_t kDot[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  auto set = [&](std::vector<uint8_t>& mask, size_t x, size_t y) { mask[(y / 4) * w + x / 2] |= kDot[y % 4][x % 2]; };
  size_t next = 0;
  const BandPoint* at = nullptr;
  for (size_t x = 0; x < dots_x; ++x) {
    const double frac = dots_x > 1 ? static_cast<double>(x) / static_cast<double>(dots_x - 1) : 1.0;
    const uint64_t step = first + static_cast<uint64_t>(std::llround(frac * static_cast<double>(last - first)));
    while (next < sorted.size() && sorted[next]->step <= step) at = sorted[next++];
    if (!at) continue;
    const auto& q = at->q;
    if (!std::isfinite(q[0]) || !std::isfinite(q[4])) continue;
    for (size_t y = row_of(q[4]); y <= row_of(q[0]); ++y) set(outer, x, y);
    if (std::isfinite(q[1]) && std::isfinite(q[3]))
      for (size_t y = row_of(q[3]); y <= row_of(q[1]); ++y) set(inner, x, y);
    if (std::isfinite(q[2])) set(inner, x, row_of(q[2]));
  }
  for (size_t r = 0; r < h; ++r) {
    Line line;
    for (size_t c = 0; c < w; ++c) {
      const uint8_t in = inner[r * w + c], out = outer[r * w + c];
      std::string cell;
      core::append_utf8(cell, 0x2800 + (in | out));
      const Style st = in ? fg(kTerracotta) : fg(kWarmGray);
      if (!line.empty() && line.back().style == st)
        line.back().text += cell;
      else
        line.push_back(Span{std::move(cell), st});
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<Line> histogram_lines(const core::Distribution& d, size_t w, size_t h) {
  std::vector<Line> lines;
  if (w == 0 || h == 0 || d.counts.empty()) return lines;
  // Buckets gathered into w columns.
  // Buckets gathered into w columns, each the mean of its buckets (so a
  // column of two buckets is not drawn twice as high); with fewer buckets
  // than columns each bucket spreads over its columns.
  std::vector<double> col(w, 0);
  const size_t n = d.counts.size();
  if (n >= w) {
    std::vector<size_t> in(w, 0);
    for (size_t i = 0; i < n; ++i) {
      col[i * w / n] += static_cast<double>(d.counts[i]);
      ++in[i * w / n];
    }
    for (size_t c = 0; c < w; ++c)
      if (in[c] > 0) col[c] /= static_cast<double>(in[c]);
  } else {
    for (size_t c = 0; c < w; ++c) col[c] = static_cast<double>(d.counts[c * n / w]);
  }
  const double top = *std::max_element(col.begin(), col.end());
  static constexpr const char* kEighths[9] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  for (size_t r = 0; r < h; ++r) {
    std::string text;
    for (size_t c = 0; c < w; ++c) {
      const double eighths = top > 0 ? col[c] / top * static_cast<double>(8 * h) : 0;
      const double below = static_cast<double>(8 * (h - 1 - r));
      const double here = std::clamp(eighths - below, 0.0, 8.0);
      // A bucket with any count shows at least its lowest eighth.
      size_t k = static_cast<size_t>(std::lround(here));
      if (k == 0 && r == h - 1 && col[c] > 0) k = 1;
      text += kEighths[k];
    }
    lines.push_back(Line{{std::move(text), fg(kTerracotta)}});
  }
  return lines;
}

std::vector<Line> text_list_lines(const MediaState& media, size_t rows, size_t width) {
  std::vector<Line> lines;
  for (auto it = media.texts.rbegin(); it != media.texts.rend() && lines.size() < rows; ++it) {
    std::string where = "step " + std::to_string(it->step);
    where.append(where.size() < 12 ? 12 - where.size() : 1, ' ');
    std::string name = core::escape_for_terminal(it->name) + "  ";
    const size_t used = where.size() + text_width(name);
    lines.push_back(Line{{where, fg(kWarmGray)},
                         {name, fg(kTerracotta, true)},
                         {first_line(it->text, width > used ? width - used : 0), fg(kCream)}});
  }
  if (lines.empty()) lines.push_back(Line{{"no texts yet", fg(kWarmGray)}});
  return lines;
}

void render_media(const MediaState& media, const std::string& run_dir, const Rect& area, Buffer& buf) {
  // Columns side by side for what the run has: the distribution and its
  // histogram, the newest text, the images; the text takes what is left.
  const bool dist = !media.distributions.empty();
  const bool text = !media.texts.empty();
  const bool image = !media.images.empty();
  const size_t W = area.width;
  size_t band_w = 0, hist_w = 0, image_w = 0;
  if (dist) {
    band_w = (text || image) ? W * 3 / 8 : W * 2 / 3;
    hist_w = (text || image) ? W / 5 : W - band_w;
  }
  if (image) image_w = text ? W / 5 : W - band_w - hist_w;
  const size_t text_w = W - band_w - hist_w - image_w;
  uint16_t x = area.x;
  auto take = [&](size_t w) {
    Rect r{x, area.y, static_cast<uint16_t>(w), area.height};
    x = static_cast<uint16_t>(x + w);
    return r;
  };
  const size_t inner_h = area.height >= 2 ? area.height - 2u : 0;
  if (dist) {
    const DistributionTrack& t = media.distributions[std::min(media.selected, media.distributions.size() - 1)];
    const std::string name = core::escape_for_terminal(t.name);
    const Rect br = take(band_w);
    const size_t bw = br.width >= 2 ? br.width - 2u : 0;
    std::vector<Line> band = band_chart_lines(t, bw, inner_h > 0 ? inner_h - 1 : 0);
    uint64_t first = UINT64_MAX, last = 0;
    for (const BandPoint& p : t.bands) first = std::min(first, p.step), last = std::max(last, p.step);
    double vlo = std::numeric_limits<double>::infinity(), vhi = -vlo;
    for (const BandPoint& p : t.bands)
      for (double v : p.q)
        if (std::isfinite(v)) vlo = std::min(vlo, v), vhi = std::max(vhi, v);
    std::string axis = "steps " + std::to_string(first) + "-" + std::to_string(last);
    if (vlo <= vhi) axis += "  values " + number(vlo) + " to " + number(vhi);
    axis += "  bands 5-95% 25-75%, median";
    band.push_back(Line{{std::move(axis), fg(kWarmGray)}});
    std::string title = name;
    if (media.distributions.size() > 1)
      title += "  ·  " + std::to_string(std::min(media.selected, media.distributions.size() - 1) + 1) + " of " +
               std::to_string(media.distributions.size()) + "  ·  d: next";
    Paragraph{std::move(band), media_block(std::move(title))}.render(br, buf);
    const Rect hr = take(hist_w);
    const size_t hw = hr.width >= 2 ? hr.width - 2u : 0;
    std::vector<Line> hist = histogram_lines(t.newest, hw, inner_h > 0 ? inner_h - 1 : 0);
    const std::string lo = t.newest.edges.empty() ? "" : number(t.newest.edges.front());
    const std::string hi = t.newest.edges.empty() ? "" : number(t.newest.edges.back());
    std::string range = lo;
    if (hw > text_width(lo) + text_width(hi)) range.append(hw - text_width(lo) - text_width(hi), ' ');
    else range += " ";
    range += hi;
    hist.push_back(Line{{std::move(range), fg(kWarmGray)}});
    Paragraph{std::move(hist), media_block("step " + std::to_string(t.newest.step) + "  n=" +
                                           std::to_string(t.newest.count))}
        .render(hr, buf);
  }
  if (text_w > 0 && (text || !image)) {
    const Rect tr = take(text_w);
    std::vector<Line> lines;
    std::string title = "Text";
    if (text) {
      const TextSample& s = media.texts.back();
      title = core::escape_for_terminal(s.name) + "  step " + std::to_string(s.step) + "  ·  t: list (" +
              std::to_string(media.texts_seen) + ")";
      for (std::string& l : wrap(s.text, tr.width >= 2 ? tr.width - 2u : 0, inner_h)) {
        lines.push_back(Line{{std::move(l), fg(kCream)}});
      }
    }
    Paragraph{std::move(lines), media_block(std::move(title))}.render(tr, buf);
  }
  if (image) {
    const Rect ir = take(W - (x - area.x));
    const size_t iw = ir.width >= 2 ? ir.width - 2u : 0;
    std::vector<Line> lines;
    const size_t room = inner_h > 2 ? inner_h - 2 : inner_h;
    for (auto it = media.images.rbegin(); it != media.images.rend() && lines.size() < room; ++it) {
      std::string where = "step " + std::to_string(it->step) + "  ";
      lines.push_back(Line{{core::escape_for_terminal(it->name) + "  ", fg(kCream)},
                           {where, fg(kWarmGray)},
                           {std::to_string(it->width) + "×" + std::to_string(it->height), fg(kWarmGray)}});
    }
    if (!run_dir.empty() && inner_h > 2) {
      lines.push_back(Line{{"gallery:", fg(kWarmGray)}});
      const std::string cmd = "zilk web --run-dir " + run_dir;
      if (text_width(cmd) <= iw) {
        lines.push_back(Line{{cmd, fg(kAmber)}});
      } else {
        lines.back() = Line{{"gallery: zilk web --run-dir", fg(kAmber)}};
        lines.push_back(Line{{run_dir, fg(kAmber)}});
      }
    }
    Paragraph{std::move(lines), media_block("Images (" + std::to_string(media.images_seen) + ")")}.render(ir, buf);
  }
}

}  // namespace zilk::tui
