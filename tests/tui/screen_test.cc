// The terminal layer: widths, the cell buffer, widgets, the diffing terminal
// and the ANSI encoding.
#include "tui/screen.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tui/buffer.h"
#include "tui/widgets.h"

namespace zilk::tui {
namespace screen_test {
namespace {

TEST(CharWidth, WhatTheDashboardDraws) {
  struct Case {
    const char* text;
    size_t width;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", 3},
           {"\u2800\u28FF", 2},       // braille
           {"┌─┐│└┘┊╌", 8},          // box drawing
           {"—", 1},                  // em dash
           {"…·", 2},
           {"学习率", 6},             // CJK
           {"ｗ", 2},                 // fullwidth
           {"\xF0\x9F\x9A\x80", 2},   // rocket emoji
           {"e\u0301", 1},            // combining acute
           {"a\tb", 4},               // control characters show escaped: a\tb
           {"\xff", 1},               // invalid byte: U+FFFD
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_width(c.text), c.width);
  }
}

TEST(Buffer, SetStringClipsAndHandlesWideCharacters) {
  Buffer buf(Rect{0, 0, 6, 1});
  EXPECT_EQ(buf.set_string(0, 0, "a学b", Style{kCream, {}, true}, 6), 4);
  EXPECT_EQ(buf.at(1, 0).symbol, "学");
  EXPECT_EQ(buf.at(2, 0).symbol, "");  // covered
  EXPECT_EQ(buf.at(3, 0).symbol, "b");
  EXPECT_EQ(buf.at(3, 0).fg, kCream);
  EXPECT_TRUE(buf.at(3, 0).bold);
  // A wide character that would cross the limit ends the text.
  buf.reset();
  EXPECT_EQ(buf.set_string(3, 0, "x学", {}, 5), 4);
  EXPECT_EQ(buf.rows()[0], "   x  ");
  // Combining marks join their base; out-of-range rows are ignored.
  buf.reset();
  buf.set_string(0, 0, "e\u0301z", {}, 6);
  EXPECT_EQ(buf.at(0, 0).symbol, "e\u0301");
  EXPECT_EQ(buf.at(1, 0).symbol, "z");
  EXPECT_EQ(buf.set_string(0, 3, "zz", {}, 6), 0);
}

// Control characters in names and messages are drawn as their escapes, one
// cell per character, and clipped like any other text.
TEST(Buffer, SetStringShowsControlCharactersEscaped) {
  Buffer buf(Rect{0, 0, 12, 1});
  EXPECT_EQ(buf.set_string(0, 0, "a\x1b[1m\n", {}, 12), 12);
  EXPECT_EQ(buf.rows()[0], "a\\u{1b}[1m\\n");
  EXPECT_EQ(text_width("a\x1b[1m\n"), 12u);
  buf.reset();
  EXPECT_EQ(buf.set_string(0, 0, "ab\x07", {}, 5), 5);
  EXPECT_EQ(buf.rows()[0], "ab\\u{       ");
}

TEST(Layout, SplitVertical) {
  const std::vector<Constraint> dash = {Constraint::length(3), Constraint::length(3),
                                        Constraint::min(3), Constraint::length(3)};
  struct Case {
    uint16_t height;
    std::vector<uint16_t> heights;
  };
  for (const Case& c : std::vector<Case>{{24, {3, 3, 15, 3}},
                                         {12, {3, 3, 3, 3}},
                                         {8, {3, 3, 2, 0}},
                                         {0, {0, 0, 0, 0}}}) {
    SCOPED_TRACE(c.height);
    const auto rects = split_vertical(Rect{2, 1, 10, c.height}, dash);
    ASSERT_EQ(rects.size(), 4u);
    uint16_t y = 1;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rects[i].height, c.heights[i]);
      EXPECT_EQ(rects[i].y, y);
      EXPECT_EQ(rects[i].x, 2);
      EXPECT_EQ(rects[i].width, 10);
      y = static_cast<uint16_t>(y + rects[i].height);
    }
  }
}

TEST(Widgets, BlockTitleAndParagraphClipping) {
  Buffer buf(Rect{0, 0, 10, 4});
  Paragraph p{{Line{{"hello ", {}}, {"world", Style{kAmber, {}, false}}}, Line{{"学学学学", {}}},
               Line{{"hidden", {}}}},
              Block{"a long title", Style{kWarmGray, {}, false}, Style{kTerracotta, {}, true}}};
  p.render(buf.area(), buf);
  const std::vector<std::string> want = {
      "┌ a long ┐",
      "│hello wo│",
      "│学学学学│",
      "└────────┘",
  };
  EXPECT_EQ(buf.rows(), want);
  EXPECT_EQ(buf.at(7, 1).fg, kAmber);
  EXPECT_EQ(buf.at(0, 0).fg, kWarmGray);
  EXPECT_TRUE(buf.at(2, 0).bold);
  // An odd inner width leaves the last column blank rather than half a glyph.
  Buffer odd(Rect{0, 0, 9, 3});
  Paragraph{{Line{{"学学学学", {}}}}, Block{}}.render(odd.area(), odd);
  EXPECT_EQ(odd.rows()[1], "│学学学 │");
}

std::string encode(const Buffer& prev, const Buffer& next) {
  AnsiBackend::Pen pen;
  std::string out;
  AnsiBackend::encode(diff(prev, next), pen, out);
  return out;
}

TEST(Ansi, OnlyChangedCellsAreWritten) {
  Buffer a(Rect{0, 0, 8, 2});
  a.set_string(0, 0, "abcdef", Style{kCream, {}, false}, 8);
  Buffer b = a;
  EXPECT_EQ(encode(a, b), "");
  b.set_string(2, 1, "Z", Style{Rgb{1, 2, 3}, Rgb{4, 5, 6}, true}, 8);
  EXPECT_EQ(encode(a, b), "\x1b[2;3H\x1b[0;1;38;2;1;2;3;48;2;4;5;6mZ");
  // Adjacent cells need no cursor move; unset colours leave the cell's own.
  Buffer c = a;
  c.set_string(1, 0, "XY", Style{kCream, {}, false}, 8);
  c.set_string(3, 0, "W", Style{}, 8);
  EXPECT_EQ(encode(a, c), "\x1b[1;2H\x1b[0;38;2;245;240;232mXYW");
}

// Without COLORTERM announcing 24-bit colour, colours go out as the nearest
// of the 256-colour palette; the live line and the baseline stay apart.
TEST(Ansi, TwoHundredFiftySixColoursUnlessTrueColourIsAnnounced) {
  EXPECT_EQ(color_depth_from_env("truecolor"), ColorDepth::TrueColor);
  EXPECT_EQ(color_depth_from_env("24bit"), ColorDepth::TrueColor);
  EXPECT_EQ(color_depth_from_env(nullptr), ColorDepth::Palette256);
  EXPECT_EQ(color_depth_from_env(""), ColorDepth::Palette256);
  EXPECT_EQ(color_depth_from_env("yes"), ColorDepth::Palette256);
  struct Case { Rgb rgb; int index; };
  const Case cases[] = {{{0, 0, 0}, 16}, {{255, 255, 255}, 231}, {{255, 0, 0}, 196},
                        {{128, 128, 128}, 244}, {{196, 113, 74}, 167}, {{245, 240, 232}, 255},
                        {{107, 101, 96}, 241}};
  for (const Case& c : cases) EXPECT_EQ(rgb_to_256(c.rgb), c.index) << int(c.rgb.r) << "," << int(c.rgb.g);
  EXPECT_NE(rgb_to_256(kTerracotta), rgb_to_256(kCream));

  Buffer a(Rect{0, 0, 4, 1});
  Buffer b = a;
  b.set_string(0, 0, "Z", Style{kTerracotta, Rgb{44, 37, 24}, false}, 4);
  AnsiBackend::Pen pen;
  std::string out;
  AnsiBackend::encode(diff(a, b), pen, out, ColorDepth::Palette256);
  EXPECT_EQ(out, "\x1b[1H\x1b[0;38;5;167;48;5;235mZ");
}

// Each cell's cursor move is the shortest that is safe from where the
// cursor stands.
TEST(Ansi, ShortestCursorMoves) {
  const Cell a{"a", {}, {}, false};
  const Cell wide{"学", {}, {}, false};
  struct Case {
    const char* name;
    AnsiBackend::Pen pen;
    std::vector<CellUpdate> updates;
    std::string want;
  };
  auto pen_at = [](int x, int y, uint16_t width = 80) {
    AnsiBackend::Pen p;
    p.x = x;
    p.y = y;
    p.width = width;
    p.known = true;
    return p;
  };
  for (const Case& c : std::vector<Case>{
           {"adjacent", pen_at(4, 2), {{4, 2, &a}}, "a"},
           {"forward on the row", pen_at(20, 0), {{25, 0, &a}}, "\x1b[5Ca"},
           {"a tie goes to the column position", pen_at(0, 0), {{5, 0, &a}}, "\x1b[6Ga"},
           {"one forward", pen_at(0, 0), {{1, 0, &a}}, "\x1b[Ca"},
           {"next row start", pen_at(10, 13), {{0, 14, &a}}, "\x1b[B\ra"},
           {"a tie goes to the absolute position", pen_at(10, 3), {{0, 4, &a}}, "\x1b[5Ha"},
           {"far back: column absolute", pen_at(50, 3), {{2, 3, &a}}, "\x1b[3Ga"},
           {"straight down", pen_at(5, 2), {{5, 9, &a}}, "\x1b[7Ba"},
           {"up and back", pen_at(60, 40), {{58, 39, &a}}, "\x1b[A\x1b[2Da"},
           {"up and back, absolute shorter", pen_at(6, 9), {{4, 7, &a}}, "\x1b[8;5Ha"},
           {"far away: absolute", pen_at(70, 0), {{3, 50, &a}}, "\x1b[51;4Ha"},
           {"unknown position", pen_at(-1, -1), {{3, 2, &a}}, "\x1b[3;4Ha"},
           {"unknown width", pen_at(0, 0, 0), {{5, 0, &a}}, "\x1b[1;6Ha"},
           {"unknown column on the row", pen_at(-1, 2), {{7, 2, &a}, {0, 2, &a}}, "\x1b[8Ga\ra"},
           // The last column leaves a wrap pending: the next move names its
           // column.
           {"after the last column", pen_at(70, 15), {{79, 15, &a}, {0, 16, &a}}, "\x1b[9Ca\x1b[B\ra"},
           // A wide glyph's width is ours, not necessarily the terminal's.
           {"after a wide glyph", pen_at(3, 0), {{3, 0, &wide}, {5, 0, &a}}, "学\x1b[6Ga"},
       }) {
    SCOPED_TRACE(c.name);
    AnsiBackend::Pen pen = c.pen;
    std::string out;
    AnsiBackend::encode(c.updates, pen, out);
    EXPECT_EQ(out, c.want);
  }
}

// The SGR change is the attributes that differ, or a reset and what differs
// from the default, whichever is shorter; a short unchanged gap in the same
// colours is written again rather than skipped.
TEST(Ansi, ShortestPenChangesAndGaps) {
  AnsiBackend::Pen pen;
  pen.x = 0;
  pen.y = 0;
  pen.width = 80;
  pen.known = true;
  pen.fg = kCream;
  pen.bg = Rgb{1, 2, 3};
  pen.bold = true;
  const Cell plain{"a", {}, {}, false};
  const Cell cream{"b", kCream, {}, true};
  std::string out;
  AnsiBackend::encode({{0, 0, &plain}}, pen, out);
  EXPECT_EQ(out, "\x1b[0ma");
  out.clear();
  AnsiBackend::encode({{1, 0, &cream}}, pen, out);
  EXPECT_EQ(out, "\x1b[1;38;2;245;240;232mb");
  out.clear();
  AnsiBackend::encode({{2, 0, &plain}}, pen, out);
  EXPECT_EQ(out, "\x1b[0ma");

  auto encode = [](const Buffer& prev, const Buffer& next) {
    AnsiBackend::Pen fresh;
    fresh.width = next.area().width;
    std::string bytes;
    AnsiBackend::encode(diff(prev, next), fresh, bytes);
    return bytes;
  };
  Buffer before(Rect{0, 0, 12, 1});
  before.set_string(0, 0, "abcdefghijkl", {}, 12);
  Buffer after = before;
  after.set_string(0, 0, "X", {}, 12);
  after.set_string(3, 0, "Y", {}, 12);   // gap "bc": rewritten (2 bytes < 4)
  after.set_string(9, 0, "Z", {}, 12);   // gap "efghi": skipped (5 bytes > 4)
  EXPECT_EQ(encode(before, after), "\x1b[1H\x1b[0mXbcY\x1b[5CZ");
  // Gaps in other colours are skipped.
  after.set_style(Rect{1, 0, 1, 1}, Style{kAmber, {}, false});
  before.set_style(Rect{1, 0, 1, 1}, Style{kAmber, {}, false});
  EXPECT_EQ(encode(before, after), "\x1b[1H\x1b[0mX\x1b[4GY\x1b[5CZ");
}

TEST(Ansi, WideCharacterReplacementRewritesBothHalves) {
  Buffer a(Rect{0, 0, 4, 1});
  a.set_string(0, 0, "学x", {}, 4);
  Buffer b(Rect{0, 0, 4, 1});
  b.set_string(0, 0, "ab", {}, 4);
  EXPECT_EQ(encode(a, b), "\x1b[1H\x1b[0mab ");
  // The other way round: the wide character is written once and covers.
  EXPECT_EQ(encode(b, a), "\x1b[1H\x1b[0m学x");
}

TEST(TerminalDraw, DiffsFramesAndRedrawsAfterResize) {
  TestBackend backend(10, 3);
  Terminal term(backend);
  auto text = [](std::string s) {
    return [s](Frame& f) { f.buffer().set_string(0, 0, s, {}, f.area().width); };
  };
  ASSERT_TRUE(term.draw(text("hello")));
  // First frame: the cells that differ from the cleared screen.
  EXPECT_EQ(backend.last_update_count(), 5u);
  ASSERT_TRUE(term.draw(text("hello")));
  EXPECT_EQ(backend.last_update_count(), 0u);
  ASSERT_TRUE(term.draw(text("help")));
  EXPECT_EQ(backend.last_update_count(), 2u);  // 'p' and the cleared 'o'
  EXPECT_EQ(backend.rows()[0], "help      ");
  backend.resize(4, 2);
  ASSERT_TRUE(term.draw(text("wxyz!")));
  EXPECT_EQ(backend.rows(), (std::vector<std::string>{"wxyz", "    "}));
  EXPECT_EQ(backend.last_update_count(), 4u);
  backend.fail_next_draw("disk on fire");
  const auto st = term.draw(text("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().detail(), "disk on fire");
}

// A terminal that takes nothing (a full non-blocking output) fails the
// flush; what was not written stays, and goes out once, whole, when the
// terminal takes it again.
TEST(AnsiBackend, AFullOutputKeepsWhatItCouldNotWrite) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const core::Fd read_end(fds[0]), write_end(fds[1]);
  const std::string filler(4096, 'x');
  size_t filled = 0;
  for (ssize_t n; (n = ::write(write_end.get(), filler.data(), filler.size())) > 0;) filled += static_cast<size_t>(n);
  ASSERT_EQ(errno, EAGAIN);

  AnsiBackend backend(write_end.get(), write_end.get());
  ASSERT_TRUE(backend.clear());
  const core::Status full = backend.flush();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().os_error(), EAGAIN);
  EXPECT_EQ(backend.bytes_written(), 0u);

  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ASSERT_EQ(got.size(), filled);
  ASSERT_TRUE(backend.flush());
  ASSERT_TRUE(backend.flush());  // nothing left to write twice
  got.clear();
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "\x1b[0m\x1b[2J");
  EXPECT_EQ(backend.bytes_written(), got.size());
}

}  // namespace
}  // namespace screen_test
}  // namespace zilk::tui
