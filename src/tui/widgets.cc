/*
 * Divides an area into stacked rectangles and draws bordered boxes and styled text into a cell
 * buffer. A caller splits the screen first and then renders a paragraph into each rectangle; a
 * paragraph with a block draws the border, then writes its lines into the area the border leaves.
 * Nothing is kept between calls, so each frame depends only on its arguments.
 */
#include "tui/widgets.h"

#include <algorithm>

namespace zilk::tui {

std::vector<Rect> split_vertical(const Rect& area, const std::vector<Constraint>& constraints) {
  int base_total = 0;
  for (const Constraint& c : constraints) base_total += c.n;
  // Clamped at zero when the constraints ask for more than the height. With height 24 and
  // constraints 3, 5 and Min 8, the base is 16 and extra is 8, so the Min region gets 16 rows.
  int extra = std::max(0, static_cast<int>(area.height) - base_total);
  std::vector<Rect> out;
  out.reserve(constraints.size());
  int y = area.y;
  int left = area.height;
  for (const Constraint& c : constraints) {
    int want = c.n;
    if (c.kind == Constraint::Kind::Min) {
      want += extra;
      extra = 0;
    }
    // Capping at the rows left keeps left from going negative: height 10 with wants of 3, 5 and 8
    // gives 3, 5 and 2, and a further region would get 0.
    const int h = std::min(want, left);
    out.push_back(Rect{area.x, static_cast<uint16_t>(y), area.width, static_cast<uint16_t>(h)});
    y += h;
    left -= h;
  }
  return out;
}

Rect Block::inner(const Rect& area) {
  // Handled apart because width - 2 or height - 2 would wrap to a huge unsigned value.
  if (area.width < 2 || area.height < 2)
    return Rect{static_cast<uint16_t>(area.x + std::min<uint16_t>(area.width, 1)),
                static_cast<uint16_t>(area.y + std::min<uint16_t>(area.height, 1)), 0, 0};
  return Rect{static_cast<uint16_t>(area.x + 1), static_cast<uint16_t>(area.y + 1),
              static_cast<uint16_t>(area.width - 2), static_cast<uint16_t>(area.height - 2)};
}

void Block::render(const Rect& area, Buffer& buf) const {
  // An empty area has no last column or row, so right() - 1 and bottom() - 1 would fall before its
  // start.
  if (area.width == 0 || area.height == 0) return;
  const uint16_t l = area.x, r = static_cast<uint16_t>(area.right() - 1);
  const uint16_t t = area.y, b = static_cast<uint16_t>(area.bottom() - 1);
  for (uint16_t x = l; x <= r; ++x) {
    buf.set_string(x, t, "─", border_style, area.right());
    buf.set_string(x, b, "─", border_style, area.right());
  }
  for (uint16_t y = t; y <= b; ++y) {
    buf.set_string(l, y, "│", border_style, area.right());
    buf.set_string(r, y, "│", border_style, area.right());
  }
  // Corners come after the edges because they overwrite the line ends drawn there.
  buf.set_string(l, t, "┌", border_style, area.right());
  buf.set_string(r, t, "┐", border_style, area.right());
  buf.set_string(l, b, "└", border_style, area.right());
  buf.set_string(r, b, "┘", border_style, area.right());
  // The limit passed for the title is r, not area.right(), so a long title leaves the right corner
  // intact.
  if (!title.empty() && area.width > 2)
    buf.set_string(static_cast<uint16_t>(l + 1), t, " " + title + " ", title_style, r);
}

void Paragraph::render(const Rect& area, Buffer& buf) const {
  Rect text_area = area;
  if (block) {
    block->render(area, buf);
    text_area = Block::inner(area);
  }
  for (size_t row = 0; row < lines.size() && row < text_area.height; ++row) {
    const auto y = static_cast<uint16_t>(text_area.y + row);
    uint16_t x = text_area.x;
    for (const Span& span : lines[row]) {
      if (x >= text_area.right()) break;
      // The returned column is where the next span starts, so spans follow one another without
      // gaps.
      x = buf.set_string(x, y, span.text, span.style, text_area.right());
    }
  }
}

}  // namespace zilk::tui
