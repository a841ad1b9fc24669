#include "tui/screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/fd.h"
#include "core/json.h"

namespace zilk::tui {
namespace {

using core::append_uint;

void append_rgb(std::string& out, const Rgb& c) {
  append_uint(out, c.r);
  out += ';';
  append_uint(out, c.g);
  out += ';';
  append_uint(out, c.b);
}

// A colour parameter: "2;r;g;b" or "5;index" after 38 or 48.
void append_colour(std::string& out, const Rgb& c, ColorDepth depth) {
  if (depth == ColorDepth::TrueColor) {
    out += "2;";
    append_rgb(out, c);
  } else {
    out += "5;";
    append_uint(out, rgb_to_256(c));
  }
}

void append_colour_param(std::string& out, bool background, const Color& c, ColorDepth depth) {
  if (c) {
    out += background ? "48;" : "38;";
    append_colour(out, *c, depth);
  } else {
    out += background ? "49" : "39";
  }
}

// One SGR sequence that takes the terminal's pen from `pen` to `cell`: the
// changed attributes alone, or a reset followed by what differs from the
// default, whichever is shorter.
void set_pen(const Cell& cell, AnsiBackend::Pen& pen, std::string& out, ColorDepth depth) {
  if (pen.known && pen.fg == cell.fg && pen.bg == cell.bg && pen.bold == cell.bold) return;
  auto params = [&](std::string& seq, bool reset, const Color& fg, const Color& bg, bool bold) {
    auto sep = [&] {
      if (seq.size() > 2) seq += ';';
    };
    seq = "\x1b[";
    if (reset) seq += '0';
    if (bold != cell.bold) {
      sep();
      seq += cell.bold ? "1" : "22";
    }
    if (fg != cell.fg) {
      sep();
      append_colour_param(seq, false, cell.fg, depth);
    }
    if (bg != cell.bg) {
      sep();
      append_colour_param(seq, true, cell.bg, depth);
    }
    seq += 'm';
  };
  std::string from_reset;
  params(from_reset, true, std::nullopt, std::nullopt, false);
  if (pen.known) {
    std::string relative;
    params(relative, false, pen.fg, pen.bg, pen.bold);
    out += relative.size() <= from_reset.size() ? relative : from_reset;
  } else {
    out += from_reset;
  }
  pen.known = true;
  pen.fg = cell.fg;
  pen.bg = cell.bg;
  pen.bold = cell.bold;
}

// Whether every terminal agrees on the width of this symbol: printable
// ASCII, box drawing (U+2500..U+257F) and braille (U+2800..U+28FF).
bool sure_width(std::string_view sym) {
  if (sym.size() == 1) return sym[0] >= 0x20 && sym[0] < 0x7F;
  if (sym.size() != 3 || static_cast<unsigned char>(sym[0]) != 0xE2) return false;
  const auto b = static_cast<unsigned char>(sym[1]);
  return b == 0x94 || b == 0x95 || (b >= 0xA0 && b <= 0xA3);
}

size_t digits(unsigned v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// "ESC [ n X", with n left out when it is 1 (the default of every
// relative move).
void append_csi_count(std::string& out, unsigned n, char final) {
  out += "\x1b[";
  if (n != 1) append_uint(out, n);
  out += final;
}

size_t csi_count_size(unsigned n) { return n == 1 ? 3 : 3 + digits(n); }

// Moves the cursor from `pen` to (x, y) with the shortest of: an absolute
// position (CUP), and a relative vertical move followed by a relative
// horizontal one, a column position (CHA) or a carriage return. With the
// column unknown (after a wrap-pending write, or a glyph of doubtful width)
// the horizontal part names the column; with the screen width unknown, only
// CUP is used.
void move_cursor(AnsiBackend::Pen& pen, int x, int y, std::string& out) {
  if (pen.x == x && pen.y == y) return;
  const unsigned row = static_cast<unsigned>(y) + 1, col = static_cast<unsigned>(x) + 1;
  auto cup = [&] {
    out += "\x1b[";
    append_uint(out, row);
    if (col != 1) {
      out += ';';
      append_uint(out, col);
    }
    out += 'H';
  };
  // To column x on the current row without knowing the current column.
  const size_t column_size = x == 0 ? 1 : 3 + digits(col);
  auto column = [&] {
    if (x == 0) {
      out += '\r';
      return;
    }
    out += "\x1b[";
    append_uint(out, col);
    out += 'G';
  };
  const bool relative_ok = pen.width != 0 && pen.y >= 0;
  const unsigned dy = static_cast<unsigned>(std::abs(y - pen.y));
  const size_t vertical = y == pen.y ? 0 : csi_count_size(dy);
  const size_t absolute = 3 + digits(row) + (col == 1 ? 0 : 1 + digits(col));
  // On a tie the absolute form wins: it does not depend on where the
  // cursor is.
  if (!relative_ok || (pen.x < 0 && vertical + column_size >= absolute)) {
    cup();
  } else {
    const unsigned dx = static_cast<unsigned>(std::abs(x - pen.x));
    const bool by_count = pen.x >= 0 && x != pen.x && csi_count_size(dx) < column_size;
    const size_t horizontal = x == pen.x ? 0 : by_count ? csi_count_size(dx) : column_size;
    if (vertical + horizontal >= absolute) {
      cup();
    } else {
      if (y != pen.y) append_csi_count(out, dy, y > pen.y ? 'B' : 'A');
      if (by_count) append_csi_count(out, dx, x > pen.x ? 'C' : 'D');
      else if (x != pen.x) column();
    }
  }
  pen.x = x;
  pen.y = y;
}

}  // namespace

ColorDepth color_depth_from_env(const char* colorterm) {
  const std::string_view v = colorterm ? colorterm : "";
  return v == "truecolor" || v == "24bit" ? ColorDepth::TrueColor : ColorDepth::Palette256;
}

uint8_t rgb_to_256(const Rgb& c) {
  // Cube levels 0, 95, 135, 175, 215, 255 (indexes 16..231); gray ramp
  // 8, 18, ..., 238 (indexes 232..255).
  constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto nearest_level = [&](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    return best;
  };
  auto dist = [&](int r, int g, int b) {
    return (r - c.r) * (r - c.r) + (g - c.g) * (g - c.g) + (b - c.b) * (b - c.b);
  };
  const int ri = nearest_level(c.r), gi = nearest_level(c.g), bi = nearest_level(c.b);
  const int cube_dist = dist(kLevels[ri], kLevels[gi], kLevels[bi]);
  const int mean = (c.r + c.g + c.b) / 3;
  const int gray = std::clamp((mean - 8 + 5) / 10, 0, 23);
  const int level = 8 + 10 * gray;
  if (dist(level, level, level) < cube_dist) return static_cast<uint8_t>(232 + gray);
  return static_cast<uint8_t>(16 + 36 * ri + 6 * gi + bi);
}

core::Result<Size> AnsiBackend::size() {
  winsize ws{};
  if (::ioctl(size_fd_, TIOCGWINSZ, &ws) != 0) return core::ZilkError::io_errno(errno);
  if (pen_.width != ws.ws_col) pen_.x = -1;
  pen_.width = ws.ws_col;
  return Size{ws.ws_col, ws.ws_row};
}

void AnsiBackend::encode(const std::vector<CellUpdate>& updates, Pen& pen, std::string& out,
                         ColorDepth depth) {
  for (const CellUpdate& u : updates) {
    move_cursor(pen, u.x, u.y, out);
    set_pen(*u.cell, pen, out, depth);
    out += u.cell->symbol;
    const size_t w = text_width(u.cell->symbol);
    pen.x = u.x + static_cast<int>(w == 0 ? 1 : w);
    // Writing the last column leaves the cursor there with a wrap pending,
    // where relative moves are not to be trusted; and a terminal may give
    // a glyph other than ASCII, box drawing and braille another width
    // than ours. Either way the next move names its column.
    if (pen.width != 0 && (pen.x >= pen.width || !sure_width(u.cell->symbol))) pen.x = -1;
  }
}

core::Status AnsiBackend::draw(const std::vector<CellUpdate>& updates) {
  encode(updates, pen_, pending_, depth_);
  return core::ok();
}

core::Status AnsiBackend::clear() {
  pending_ += "\x1b[0m\x1b[2J";
  pen_ = Pen{.width = pen_.width};
  return core::ok();
}

core::Status AnsiBackend::flush() {
  // What a failed write left unwritten stays pending for the next flush.
  uint64_t done = 0;
  core::Status written = core::write_all(out_fd_, pending_, done);
  bytes_written_ += done;
  pending_.erase(0, static_cast<size_t>(done));
  return written;
}

TestBackend::TestBackend(uint16_t width, uint16_t height) : screen_(Rect{0, 0, width, height}) {}

core::Result<Size> TestBackend::size() {
  std::lock_guard lock(mu_);
  return Size{screen_.area().width, screen_.area().height};
}

core::Status TestBackend::draw(const std::vector<CellUpdate>& updates) {
  std::lock_guard lock(mu_);
  if (!fail_message_.empty()) {
    std::string msg = std::move(fail_message_);
    fail_message_.clear();
    return core::ZilkError::io_message(std::move(msg));
  }
  for (const CellUpdate& u : updates) {
    if (u.x >= screen_.area().width || u.y >= screen_.area().height) continue;
    screen_.at(u.x, u.y) = *u.cell;
    // A wide character hides the cell it spills into, as on a terminal.
    if (text_width(u.cell->symbol) == 2 && u.x + 1 < screen_.area().width)
      screen_.at(static_cast<uint16_t>(u.x + 1), u.y).symbol.clear();
  }
  last_updates_ = updates.size();
  return core::ok();
}

core::Status TestBackend::clear() {
  std::lock_guard lock(mu_);
  screen_.reset();
  return core::ok();
}

core::Status TestBackend::flush() {
  std::lock_guard lock(mu_);
  ++frames_;
  return core::ok();
}

void TestBackend::resize(uint16_t width, uint16_t height) {
  std::lock_guard lock(mu_);
  screen_.resize(Rect{0, 0, width, height});
}

void TestBackend::fail_next_draw(std::string message) {
  std::lock_guard lock(mu_);
  fail_message_ = std::move(message);
}

std::vector<std::string> TestBackend::rows() const {
  std::lock_guard lock(mu_);
  return screen_.rows();
}

Buffer TestBackend::screen() const {
  std::lock_guard lock(mu_);
  return screen_;
}

size_t TestBackend::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

size_t TestBackend::last_update_count() const {
  std::lock_guard lock(mu_);
  return last_updates_;
}

core::Status Terminal::draw(const std::function<void(Frame&)>& draw_fn) {
  auto size = backend_.size();
  if (!size) return size.error();
  const Rect area{0, 0, size->width, size->height};
  const bool resized = first_ || current_.area() != area;
  if (resized) {
    current_.resize(area);
    // The cleared screen is all blanks in default colours: only what
    // differs from that is sent.
    previous_.resize(area);
    ZILK_TRY(backend_.clear());
    first_ = false;
  } else {
    current_.reset();
  }
  Frame frame(current_);
  draw_fn(frame);
  ZILK_TRY(backend_.draw(diff(previous_, current_)));
  ZILK_TRY(backend_.flush());
  std::swap(current_, previous_);
  if (current_.area() != area) current_.resize(area);
  return core::ok();
}

}  // namespace zilk::tui
