// A model of the terminal the dashboard draws on, for tests: it reads the
// bytes the ANSI backend writes (cursor positioning, relative moves, carriage
// return, SGR colours and bold, erase display) and keeps the screen they
// leave, cell by cell, as a VT-style terminal does: a wide character takes
// two cells, writing over either half of one blanks the other half, writing
// the last column leaves a wrap pending.
//
// It is strict: anything it does not know (another control character, an
// unknown sequence, text that would wrap or scroll) is recorded as an error,
// since the backend has no business sending it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/buffer.h"
#include "tui/screen.h"

namespace zilk::tui::testing {

// A colour as sent: none (the default), 24-bit, or a palette index.
struct SentColour {
  enum class Kind : uint8_t { Default, Rgb, Index } kind = Kind::Default;
  Rgb rgb;
  uint8_t index = 0;
  friend bool operator==(const SentColour&, const SentColour&) = default;
};

struct ModelCell {
  std::string symbol = " ";  // empty: the right half of a wide character
  SentColour fg, bg;
  bool bold = false;
};

class TermModel {
 public:
  TermModel(uint16_t width, uint16_t height) { resize(width, height); }

  // A window resize: the content is dropped (the dashboard clears and
  // redraws after one).
  void resize(uint16_t width, uint16_t height) {
    width_ = width;
    height_ = height;
    cells_.assign(size_t{width} * height, ModelCell{});
    x_ = y_ = 0;
    wrap_pending_ = false;
  }

  void feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == 0x1b) {
        i = escape(bytes, i);
      } else if (c == '\r') {
        x_ = 0;
        wrap_pending_ = false;
        ++i;
      } else if (c < 0x20 || c == 0x7f) {
        error("control character " + std::to_string(c));
        ++i;
      } else {
        const size_t start = i;
        const char32_t cp = next_code_point(bytes, i);
        text(cp, bytes.substr(start, i - start));
      }
    }
  }

  const ModelCell& at(uint16_t x, uint16_t y) const { return cells_[size_t{y} * width_ + x]; }
  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }
  const std::vector<std::string>& errors() const { return errors_; }

  // The differences between this screen and `want` (a full frame as the
  // dashboard drew it), sent at `depth`; empty when they agree.
  std::vector<std::string> differences(const Buffer& want, ColorDepth depth) const {
    std::vector<std::string> out;
    if (want.area().width != width_ || want.area().height != height_) {
      out.push_back("size differs");
      return out;
    }
    for (uint16_t y = 0; y < height_; ++y) {
      for (uint16_t x = 0; x < width_; ++x) {
        const Cell& w = want.at(x, y);
        const ModelCell& m = at(x, y);
        std::string what;
        if (w.symbol != m.symbol) what += " symbol '" + m.symbol + "' want '" + w.symbol + "'";
        // A covered cell shows its wide character's colours; only its
        // emptiness matters.
        if (!w.symbol.empty()) {
          if (!(sent(w.fg, depth) == m.fg)) what += " fg";
          if (!(sent(w.bg, depth) == m.bg)) what += " bg";
          if (w.bold != m.bold) what += " bold";
        }
        if (!what.empty())
          out.push_back("(" + std::to_string(x) + "," + std::to_string(y) + ")" + what);
      }
    }
    return out;
  }

  static SentColour sent(const Color& c, ColorDepth depth) {
    if (!c) return {};
    if (depth == ColorDepth::TrueColor) return {SentColour::Kind::Rgb, *c, 0};
    return {SentColour::Kind::Index, {}, rgb_to_256(*c)};
  }

 private:
  void error(std::string what) { errors_.push_back(std::move(what)); }

  ModelCell& cell(uint16_t x, uint16_t y) { return cells_[size_t{y} * width_ + x]; }

  ModelCell blank() const {
    ModelCell c;
    c.bg = bg_;  // erased cells take the current background
    return c;
  }

  // Writing over half of a wide character blanks its other half.
  void break_wide(uint16_t x) {
    ModelCell& c = cell(x, y_);
    if (c.symbol.empty() && x > 0) {
      cell(static_cast<uint16_t>(x - 1), y_).symbol = " ";
    } else if (text_width(c.symbol) == 2 && x + 1 < width_) {
      cell(static_cast<uint16_t>(x + 1), y_).symbol = " ";
    }
  }

  void text(char32_t cp, std::string_view utf8) {
    const int w = char_width(cp);
    if (w == 0) {
      // Joins the character before the cursor.
      const int px = wrap_pending_ ? x_ : x_ - 1;
      if (px < 0) {
        error("combining mark at the start of a row");
        return;
      }
      uint16_t bx = static_cast<uint16_t>(px);
      if (cell(bx, y_).symbol.empty() && bx > 0) --bx;
      cell(bx, y_).symbol.append(utf8);
      return;
    }
    if (wrap_pending_ || x_ + w > width_) {
      error("text wraps at row " + std::to_string(y_));
      return;
    }
    const uint16_t x = static_cast<uint16_t>(x_);
    break_wide(x);
    if (w == 2) break_wide(static_cast<uint16_t>(x + 1));
    ModelCell& c = cell(x, y_);
    c.symbol.assign(utf8);
    c.fg = fg_;
    c.bg = bg_;
    c.bold = bold_;
    if (w == 2) {
      ModelCell& covered = cell(static_cast<uint16_t>(x + 1), y_);
      covered = c;
      covered.symbol.clear();
    }
    x_ += w;
    if (x_ >= width_) {
      x_ = width_ - 1;
      wrap_pending_ = true;
    }
  }

  static std::vector<int> params(std::string_view p) {
    std::vector<int> out;
    if (p.empty()) return out;
    int v = -1;
    for (char ch : p) {
      if (ch == ';') {
        out.push_back(v);
        v = -1;
      } else {
        v = (v < 0 ? 0 : v * 10) + (ch - '0');
      }
    }
    out.push_back(v);
    return out;
  }

  static int arg(const std::vector<int>& ps, size_t i, int def) {
    return i < ps.size() && ps[i] > 0 ? ps[i] : def;
  }

  void move_to(int x, int y) {
    x_ = std::clamp(x, 0, width_ - 1);
    y_ = static_cast<uint16_t>(std::clamp(y, 0, height_ - 1));
    wrap_pending_ = false;
  }

  size_t escape(std::string_view b, size_t i) {
    if (i + 1 >= b.size() || b[i + 1] != '[') {
      error("escape without CSI");
      return i + 1;
    }
    size_t j = i + 2;
    const bool priv = j < b.size() && b[j] == '?';
    if (priv) ++j;
    const size_t pstart = j;
    while (j < b.size() && ((b[j] >= '0' && b[j] <= '9') || b[j] == ';')) ++j;
    if (j >= b.size()) {
      error("cut sequence");
      return j;
    }
    const char final = b[j];
    const std::vector<int> ps = params(b.substr(pstart, j - pstart));
    if (priv) return j + 1;  // modes (alternate screen, cursor): no effect here
    switch (final) {
      case 'H': move_to(arg(ps, 1, 1) - 1, arg(ps, 0, 1) - 1); break;
      case 'A': move_to(x_, y_ - arg(ps, 0, 1)); break;
      case 'B': move_to(x_, y_ + arg(ps, 0, 1)); break;
      case 'C': move_to(x_ + arg(ps, 0, 1), y_); break;
      case 'D': move_to(x_ - arg(ps, 0, 1), y_); break;
      case 'G': move_to(arg(ps, 0, 1) - 1, y_); break;
      case 'd': move_to(x_, arg(ps, 0, 1) - 1); break;
      case 'J':
        if (arg(ps, 0, 0) != 2) error("partial erase");
        for (ModelCell& c : cells_) c = blank();
        break;
      case 'm': sgr(ps); break;
      default: error(std::string("unknown sequence ") + final);
    }
    return j + 1;
  }

  void sgr(std::vector<int> ps) {
    if (ps.empty()) ps.push_back(0);
    for (size_t k = 0; k < ps.size(); ++k) {
      const int p = ps[k] < 0 ? 0 : ps[k];
      if (p == 0) {
        fg_ = bg_ = {};
        bold_ = false;
      } else if (p == 1) {
        bold_ = true;
      } else if (p == 22) {
        bold_ = false;
      } else if (p == 39) {
        fg_ = {};
      } else if (p == 49) {
        bg_ = {};
      } else if (p == 38 || p == 48) {
        SentColour c;
        if (k + 1 < ps.size() && ps[k + 1] == 2 && k + 4 < ps.size()) {
          c = {SentColour::Kind::Rgb,
               Rgb{static_cast<uint8_t>(ps[k + 2]), static_cast<uint8_t>(ps[k + 3]),
                   static_cast<uint8_t>(ps[k + 4])},
               0};
          k += 4;
        } else if (k + 1 < ps.size() && ps[k + 1] == 5 && k + 2 < ps.size()) {
          c = {SentColour::Kind::Index, {}, static_cast<uint8_t>(ps[k + 2])};
          k += 2;
        } else {
          error("bad colour");
          return;
        }
        (p == 38 ? fg_ : bg_) = c;
      } else {
        error("unknown SGR " + std::to_string(p));
      }
    }
  }

  uint16_t width_ = 0, height_ = 0;
  std::vector<ModelCell> cells_;
  int x_ = 0;
  uint16_t y_ = 0;
  bool wrap_pending_ = false;
  SentColour fg_, bg_;
  bool bold_ = false;
  std::vector<std::string> errors_;
};

}  // namespace zilk::tui::testing
