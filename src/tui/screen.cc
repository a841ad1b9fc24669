#include "tui/screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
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

// One SGR sequence that takes the terminal's pen from `pen` to `cell`.
void set_pen(const Cell& cell, AnsiBackend::Pen& pen, std::string& out) {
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
      out += "38;2;";
      append_rgb(out, *cell.fg);
    } else {
      out += "39";
    }
  }
  if (pen.bg != cell.bg) {
    sep();
    if (cell.bg) {
      out += "48;2;";
      append_rgb(out, *cell.bg);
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

core::Result<Size> AnsiBackend::size() {
  winsize ws{};
  if (::ioctl(size_fd_, TIOCGWINSZ, &ws) != 0) return core::ZilkError::io_errno(errno);
  return Size{ws.ws_col, ws.ws_row};
}

void AnsiBackend::encode(const std::vector<CellUpdate>& updates, Pen& pen, std::string& out) {
  for (const CellUpdate& u : updates) {
    if (pen.x != u.x || pen.y != u.y) {
      out += "\x1b[";
      append_uint(out, u.y + 1u);
      out += ';';
      append_uint(out, u.x + 1u);
      out += 'H';
    }
    set_pen(*u.cell, pen, out);
    out += u.cell->symbol;
    const size_t w = text_width(u.cell->symbol);
    pen.x = u.x + static_cast<int>(w == 0 ? 1 : w);
    pen.y = u.y;
  }
}

core::Status AnsiBackend::draw(const std::vector<CellUpdate>& updates) {
  encode(updates, pen_, pending_);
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
