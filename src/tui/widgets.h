// The few widgets the dashboard draws with: vertical layout by constraints,
// a bordered titled box, and a paragraph of styled lines clipped at its box.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui/buffer.h"

namespace zilk::tui {

struct Constraint {
  enum class Kind : uint8_t { Length, Min };
  Kind kind = Kind::Length;
  uint16_t n = 0;
  static Constraint length(uint16_t n) { return {Kind::Length, n}; }
  static Constraint min(uint16_t n) { return {Kind::Min, n}; }
};

// Stacks rectangles top to bottom over the full width of `area`, one per
// constraint. `Length(n)` gets exactly n rows and `Min(n)` at least n, the
// rows left over going to the Min regions (to the first of them). When the
// area is too short for every minimum, regions are filled top-down and the
// ones at the bottom come out shorter or empty.
std::vector<Rect> split_vertical(const Rect& area, const std::vector<Constraint>& constraints);

// A box with single-line borders on all sides and a title on the top border,
// written as " title " from the second column, clipped before the corner.
struct Block {
  std::string title;
  Style border_style;
  Style title_style;

  // The area inside the borders (empty when `area` is too small for them).
  static Rect inner(const Rect& area);
  void render(const Rect& area, Buffer& buf) const;
};

// Lines of spans, one per row from the top, never wrapped: text is cut at the
// right edge of the area (inside the block's border when there is one).
struct Paragraph {
  std::vector<Line> lines;
  std::optional<Block> block;

  void render(const Rect& area, Buffer& buf) const;
};

}  // namespace zilk::tui
