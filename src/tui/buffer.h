// The terminal layer's picture of a screen: a grid of cells, each holding one
// grapheme's text, a foreground and background colour and a bold flag, plus
// the styled text (spans and lines) that widgets write into it.
//
// Widths: a cell is one terminal column. A wide character (CJK, fullwidth
// forms, most emoji) takes its cell and the next one; the next cell then
// holds an empty symbol, which the ANSI backend never writes itself.
// Zero-width code points (combining marks, joiners) join the preceding cell.
//
// All types are plain values; nothing here is thread-safe beyond that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zilk::tui {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(Rgb, Rgb) = default;
};

// No colour means the terminal's default.
using Color = std::optional<Rgb>;

// The display palette shared with the browser pages.
inline constexpr Rgb kTerracotta{196, 113, 74};
inline constexpr Rgb kAmber{217, 154, 74};
inline constexpr Rgb kWarmGray{107, 101, 96};
inline constexpr Rgb kCream{245, 240, 232};

// A patch applied to cells: colours that are set replace the cell's, unset
// ones leave it; `bold` always replaces.
struct Style {
  Color fg;
  Color bg;
  bool bold = false;
  friend bool operator==(const Style&, const Style&) = default;
};

struct Cell {
  std::string symbol = " ";  // empty: covered by the wide character to its left
  Color fg;
  Color bg;
  bool bold = false;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct Rect {
  uint16_t x = 0, y = 0, width = 0, height = 0;
  uint16_t right() const { return static_cast<uint16_t>(x + width); }
  uint16_t bottom() const { return static_cast<uint16_t>(y + height); }
  size_t area() const { return size_t{width} * height; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Span {
  std::string text;
  Style style;
  friend bool operator==(const Span&, const Span&) = default;
};
using Line = std::vector<Span>;

// Columns a code point takes on a terminal: 0 (combining, joiners, control),
// 1, or 2 (East Asian wide and fullwidth, wide emoji).
int char_width(char32_t c);
// Decodes the code point at s[i] and advances i; an invalid byte gives U+FFFD
// and advances by one.
char32_t next_code_point(std::string_view s, size_t& i);
// Columns the whole text takes (control characters count 0).
size_t text_width(std::string_view s);

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  // (x, y) in screen coordinates, inside area().
  Cell& at(uint16_t x, uint16_t y) { return cells_[index(x, y)]; }
  const Cell& at(uint16_t x, uint16_t y) const { return cells_[index(x, y)]; }
  const std::vector<Cell>& cells() const { return cells_; }

  // Every cell back to a blank in default colours.
  void reset();
  // Resizes to `area`, all cells blank.
  void resize(Rect area);

  // Writes `text` from (x, y) leftwards-to-right, never at or beyond column
  // `max_x` (clipped to the buffer). A wide character that would not fit whole
  // ends the text. Control characters are dropped. Returns the column after
  // the last one written.
  uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                      uint16_t max_x);
  void set_style(const Rect& r, const Style& style);

  // The screen as text, one string per row (covered cells contribute nothing),
  // for tests and the benchmark's baseline.
  std::vector<std::string> rows() const;

 private:
  size_t index(uint16_t x, uint16_t y) const {
    return size_t{static_cast<uint16_t>(y - area_.y)} * area_.width +
           static_cast<uint16_t>(x - area_.x);
  }
  Rect area_;
  std::vector<Cell> cells_;
};

void apply_style(Cell& cell, const Style& style);

struct CellUpdate {
  uint16_t x = 0, y = 0;
  const Cell* cell = nullptr;
};

// The cells of `next` that differ from `prev` (same area; any other area
// counts as all different), in row-major order, leaving out cells covered by
// a wide character that is itself written. Between two changed cells of a
// row, a few unchanged narrow cells styled like the first are included when
// writing them again takes fewer bytes than moving the cursor over them.
std::vector<CellUpdate> diff(const Buffer& prev, const Buffer& next);

}  // namespace zilk::tui
