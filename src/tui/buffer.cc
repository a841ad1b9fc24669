#include "tui/buffer.h"

#include "core/utf8.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zilk::tui {
namespace {

struct Range {
  char32_t lo, hi;
};

// Code points that take no column of their own: combining marks, variation
// selectors and the zero-width format characters.
constexpr std::array<Range, 17> kZeroWidth = {{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    {0xE0100, 0xE01EF},
}};

// East Asian Wide and Fullwidth blocks and the emoji that terminals draw two
// columns wide. Sorted, non-overlapping.
constexpr std::array<Range, 60> kWide = {{
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x3FFFD},
}};

template <size_t N>
bool in_table(const std::array<Range, N>& table, char32_t c) {
  auto it = std::upper_bound(table.begin(), table.end(), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  return it != table.begin() && c <= std::prev(it)->hi;
}

}  // namespace

int char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c < 0x300) return 1;
  // Box drawing, block elements and braille: most of what a frame holds.
  if ((c >= 0x2500 && c <= 0x25FC) || (c >= 0x2800 && c <= 0x28FF)) return 1;
  if (in_table(kZeroWidth, c)) return 0;
  return in_table(kWide, c) ? 2 : 1;
}

char32_t next_code_point(std::string_view s, size_t& i) {
  char32_t cp = 0;
  const size_t n = core::decode_utf8(s, i, cp);
  if (n == 0) {
    ++i;  // one invalid byte stands for one replacement character
    return 0xFFFD;
  }
  i += n;
  return cp;
}

size_t text_width(std::string_view s) {
  size_t w = 0;
  std::string escaped;
  for (size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (core::is_control(c)) {
      escaped.clear();
      core::append_control_escape(escaped, c);
      w += escaped.size();
    } else {
      w += static_cast<size_t>(char_width(c));
    }
  }
  return w;
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::reset() {
  for (Cell& c : cells_) {
    if (c.symbol.size() != 1 || c.symbol[0] != ' ') c.symbol.assign(1, ' ');
    c.fg.reset();
    c.bg.reset();
    c.bold = false;
  }
}

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

void apply_style(Cell& cell, const Style& style) {
  if (style.fg) cell.fg = style.fg;
  if (style.bg) cell.bg = style.bg;
  cell.bold = style.bold;
}

uint16_t Buffer::set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                            uint16_t max_x) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
  max_x = std::min(max_x, area_.right());
  uint16_t col = x;
  std::string utf8;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    // Printable ASCII and braille, most of a frame, take one cell each.
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t plain = 0;
    if (b0 >= 0x20 && b0 < 0x7F) {
      plain = 1;
    } else if (b0 == 0xE2 && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      if (b1 >= 0xA0 && b1 <= 0xA3 && (b2 & 0xC0) == 0x80) plain = 3;
    }
    if (plain != 0) {
      if (col + 1 > max_x) break;
      Cell& cell = at(col, y);
      cell.symbol.assign(text.data() + i, plain);
      apply_style(cell, style);
      ++col;
      i += plain;
      continue;
    }
    const char32_t c = next_code_point(text, i);
    if (core::is_control(c)) {
      // Names and messages come from run files and the wire: a control
      // character is shown escaped, one cell per character of its escape.
      utf8.clear();
      core::append_control_escape(utf8, c);
      for (char e : utf8) {
        if (col + 1 > max_x) return col;
        Cell& cell = at(col, y);
        cell.symbol.assign(1, e);
        apply_style(cell, style);
        ++col;
      }
      continue;
    }
    const int w = char_width(c);
    if (w == 0) {
      // A combining mark joins the previous cell of this text.
      if (c >= 0x300 && col > x) {
        uint16_t prev = static_cast<uint16_t>(col - 1);
        if (at(prev, y).symbol.empty() && prev > x) --prev;
        at(prev, y).symbol.append(text.substr(start, i - start));
      }
      continue;
    }
    if (col + w > max_x) break;
    Cell& cell = at(col, y);
    if (c == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD") {
      utf8.clear();
      core::append_utf8(utf8, c);
      cell.symbol = utf8;
    } else {
      cell.symbol.assign(text.data() + start, i - start);
    }
    apply_style(cell, style);
    if (w == 2) {
      Cell& covered = at(static_cast<uint16_t>(col + 1), y);
      covered.symbol.clear();
      apply_style(covered, style);
    }
    col = static_cast<uint16_t>(col + w);
  }
  return col;
}

void Buffer::set_style(const Rect& r, const Style& style) {
  for (uint16_t y = r.y; y < r.bottom() && y < area_.bottom(); ++y)
    for (uint16_t x = r.x; x < r.right() && x < area_.right(); ++x) apply_style(at(x, y), style);
}

std::vector<std::string> Buffer::rows() const {
  std::vector<std::string> out;
  for (uint16_t y = area_.y; y < area_.bottom(); ++y) {
    std::string row;
    for (uint16_t x = area_.x; x < area_.right(); ++x) row += at(x, y).symbol;
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

bool same_style(const Cell& a, const Cell& b) { return a.fg == b.fg && a.bg == b.bg && a.bold == b.bold; }

// Bytes of the relative cursor move over `n` cells ("ESC [ C", "ESC [ n C").
size_t skip_cost(size_t n) { return n == 1 ? 3 : n < 10 ? 4 : n < 100 ? 5 : 6; }

}  // namespace

std::vector<CellUpdate> diff(const Buffer& prev, const Buffer& next) {
  std::vector<CellUpdate> out;
  const Rect a = next.area();
  const bool comparable = prev.area() == a;
  for (uint16_t y = a.y; y < a.bottom(); ++y) {
    // Columns still covered by a wide character written in this pass.
    int covered_until = -1;
    // The last cell written on this row, and where the cursor stands after it.
    const Cell* last = nullptr;
    uint16_t after_last = 0;
    for (uint16_t x = a.x; x < a.right(); ++x) {
      const Cell& c = next.at(x, y);
      if (comparable && prev.at(x, y) == c) continue;
      if (x <= covered_until) continue;
      if (c.symbol.empty()) {
        // A covered cell whose wide character did not change: the old
        // content was already hidden there, nothing to write.
        continue;
      }
      // A short gap of unchanged cells in the pen of the last write costs
      // fewer bytes written again than skipped over.
      if (last != nullptr && x > after_last) {
        size_t bytes = 0;
        bool cheap = true;
        for (uint16_t g = after_last; g < x && cheap; ++g) {
          const Cell& gc = next.at(g, y);
          cheap = !gc.symbol.empty() && same_style(gc, *last) && text_width(gc.symbol) == 1 &&
                  (g + 1 >= a.right() || !next.at(static_cast<uint16_t>(g + 1), y).symbol.empty());
          bytes += gc.symbol.size();
        }
        if (cheap && bytes < skip_cost(x - after_last))
          for (uint16_t g = after_last; g < x; ++g) out.push_back({g, y, &next.at(g, y)});
      }
      out.push_back({x, y, &c});
      last = &c;
      after_last = static_cast<uint16_t>(x + std::max<size_t>(text_width(c.symbol), 1));
      if (x + 1 < a.right() && next.at(static_cast<uint16_t>(x + 1), y).symbol.empty())
        covered_until = x + 1;
    }
  }
  return out;
}

}  // namespace zilk::tui
