// Putting buffers on a screen: the backend seam (a real terminal speaking
// ANSI escapes, or an in-memory screen for tests) and the double-buffered
// Terminal that draws a frame through a callback and sends the backend only
// the cells that changed since the previous frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "tui/buffer.h"

namespace zilk::tui {

struct Size {
  uint16_t width = 0, height = 0;
  friend bool operator==(Size, Size) = default;
};

// Where frames go. Used from one thread at a time.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual core::Result<Size> size() = 0;
  // Writes the given cells (row-major order, wide characters once).
  virtual core::Status draw(const std::vector<CellUpdate>& updates) = 0;
  // Blanks the whole screen (after a resize).
  virtual core::Status clear() = 0;
  virtual core::Status flush() = 0;
};

// How colours are sent: 24-bit only to terminals that announce it
// (COLORTERM "truecolor" or "24bit"), else the nearest of the 256-colour
// palette, which every terminal of the last decades understands.
enum class ColorDepth : uint8_t { TrueColor, Palette256 };
ColorDepth color_depth_from_env(const char* colorterm);
// The nearest colour of the 256-colour palette's 6×6×6 cube or gray ramp.
uint8_t rgb_to_256(const Rgb& c);

// ANSI/VT output to a file descriptor. The size is the window size of
// `size_fd` (a terminal). Bytes are collected per frame and written by flush.
class AnsiBackend : public Backend {
 public:
  AnsiBackend(int out_fd, int size_fd, ColorDepth depth = ColorDepth::TrueColor)
      : out_fd_(out_fd), size_fd_(size_fd), depth_(depth) {}
  core::Result<Size> size() override;
  core::Status draw(const std::vector<CellUpdate>& updates) override;
  core::Status clear() override;
  core::Status flush() override;

  // The escapes `draw` would produce, appended to `out`; `pen` carries the
  // cursor and the SGR state between calls. Each cell costs its cursor move
  // (the shortest of an absolute position, a carriage return and relative
  // moves) and its SGR change (the attributes that differ, or a reset and
  // what differs from the default, whichever is shorter). Exposed for the
  // benchmark and tests.
  struct Pen {
    int x = -1, y = -1;  // cursor position, unknown when negative
    // The screen's width, 0 when unknown. Relative cursor moves are used
    // only when it is known (a write into the last column leaves the cursor
    // waiting to wrap, and the next move must be absolute).
    uint16_t width = 0;
    bool known = false;  // whether fg/bg/bold below are what the terminal has
    Color fg{}, bg{};
    bool bold = false;
  };
  static void encode(const std::vector<CellUpdate>& updates, Pen& pen, std::string& out,
                     ColorDepth depth = ColorDepth::TrueColor);

  // Total bytes handed to the descriptor so far.
  size_t bytes_written() const { return bytes_written_; }

 private:
  int out_fd_;
  int size_fd_;
  ColorDepth depth_;
  Pen pen_;
  std::string pending_;
  size_t bytes_written_ = 0;
};

// An in-memory screen for tests. Thread-safe: a test may read the screen
// while the loop draws on another thread.
class TestBackend : public Backend {
 public:
  TestBackend(uint16_t width, uint16_t height);
  core::Result<Size> size() override;
  core::Status draw(const std::vector<CellUpdate>& updates) override;
  core::Status clear() override;
  core::Status flush() override;

  void resize(uint16_t width, uint16_t height);
  // Makes the next draw fail with this text (once).
  void fail_next_draw(std::string message);

  std::vector<std::string> rows() const;
  Buffer screen() const;
  // Number of flushes so far: one per frame drawn.
  size_t frames() const;
  // Cells written by the last draw.
  size_t last_update_count() const;

 private:
  mutable std::mutex mu_;
  Buffer screen_;
  size_t frames_ = 0;
  size_t last_updates_ = 0;
  std::string fail_message_;
};

// What a draw callback gets: the buffer of the frame being drawn.
class Frame {
 public:
  explicit Frame(Buffer& buf) : buf_(buf) {}
  Rect area() const { return buf_.area(); }
  Buffer& buffer() { return buf_; }

 private:
  Buffer& buf_;
};

class Terminal {
 public:
  explicit Terminal(Backend& backend) : backend_(backend) {}

  // Sizes the frame to the backend's current size, lets `draw_fn` fill it and
  // sends the difference from the previous frame. A size change clears the
  // screen and redraws every cell.
  core::Status draw(const std::function<void(Frame&)>& draw_fn);

 private:
  Backend& backend_;
  Buffer current_, previous_;
  bool first_ = true;
};

}  // namespace zilk::tui
