#include "tui/screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace zilk::tui {
namespace {

void append_uint(std::string& out, unsigned v) {
  char tmp[12];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += tmp[--n];
}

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

// One SGR sequence that takes the terminal's pen from `pen` to `cell`.
void set_pen(const Cell& cell, AnsiBackend::Pen& pen, std::string& out, ColorDepth depth) {
  if (pen.known && pen.fg == cell.fg && pen.bg == cell.bg && pen.bold == cell.bold) return;
  out += "\x1b[";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ';';
    first = false;
  };
  if (!pen.known) {
    sep();
    out += '0';
    pen.fg.reset();
    pen.bg.reset();
    pen.bold = false;
  }
  if (pen.bold != cell.bold) {
    sep();
    out += cell.bold ? "1" : "22";
  }
  if (pen.fg != cell.fg) {
    sep();
    if (cell.fg) {
      out += "38;";
      append_colour(out, *cell.fg, depth);
    } else {
      out += "39";
    }
  }
  if (pen.bg != cell.bg) {
    sep();
    if (cell.bg) {
      out += "48;";
      append_colour(out, *cell.bg, depth);
    } else {
      out += "49";
    }
  }
  out += 'm';
  pen.known = true;
  pen.fg = cell.fg;
  pen.bg = cell.bg;
  pen.bold = cell.bold;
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
  return Size{ws.ws_col, ws.ws_row};
}

void AnsiBackend::encode(const std::vector<CellUpdate>& updates, Pen& pen, std::string& out,
                         ColorDepth depth) {
  for (const CellUpdate& u : updates) {
    if (pen.x != u.x || pen.y != u.y) {
      out += "\x1b[";
      append_uint(out, u.y + 1u);
      out += ';';
      append_uint(out, u.x + 1u);
      out += 'H';
    }
    set_pen(*u.cell, pen, out, depth);
    out += u.cell->symbol;
    const size_t w = text_width(u.cell->symbol);
    pen.x = u.x + static_cast<int>(w == 0 ? 1 : w);
    pen.y = u.y;
  }
}

core::Status AnsiBackend::draw(const std::vector<CellUpdate>& updates) {
  encode(updates, pen_, pending_, depth_);
  return core::ok();
}

core::Status AnsiBackend::clear() {
  pending_ += "\x1b[0m\x1b[2J";
  pen_ = Pen{};
  return core::ok();
}

core::Status AnsiBackend::flush() {
  size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::write(out_fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      pending_.erase(0, done);
      bytes_written_ += done;
      return core::ZilkError::io_errno(err);
    }
    done += static_cast<size_t>(n);
  }
  bytes_written_ += done;
  pending_.clear();
  return core::ok();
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
    previous_.resize(Rect{});  // nothing comparable: every cell is sent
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
