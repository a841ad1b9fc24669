#include "tui/input.h"

#include <algorithm>

#include "tui/buffer.h"

namespace zilk::tui {
namespace {

constexpr char kEsc = 0x1b;

// Length of the UTF-8 sequence announced by a lead byte (1 for anything else).
size_t utf8_len(unsigned char b) {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// One key from a byte that is not ESC; returns the bytes used, 0 when a
// UTF-8 character is cut and more may follow.
size_t plain_key(std::string_view b, size_t i, bool final, Key& key) {
  const auto c = static_cast<unsigned char>(b[i]);
  if (c < 0x20 || c == 0x7F) {
    // Ctrl+letter arrives as 1..26; Tab, Enter and Backspace are keys of
    // their own.
    if (c == '\t')
      key = Key{Key::Kind::Tab, 0};
    else if (c == '\n' || c == '\r')
      key = Key{Key::Kind::Enter, 0};
    else if (c == 0x08 || c == 0x7F)
      key = Key{Key::Kind::Backspace, 0};
    else if (c >= 1 && c <= 26)
      key = Key{Key::Kind::Char, static_cast<char32_t>('a' + c - 1)};
    else
      key = Key{Key::Kind::Other, 0};
    return 1;
  }
  const size_t n = utf8_len(c);
  if (i + n > b.size() && !final) return 0;
  size_t j = i;
  const char32_t cp = next_code_point(b, j);
  key = Key{Key::Kind::Char, cp};
  return j - i;
}

// The key a CSI or SS3 sequence stands for, by its final byte (modifier
// parameters such as "1;5" are not looked at).
Key::Kind sequence_key(char final_byte) {
  switch (final_byte) {
    case 'A': return Key::Kind::Up;
    case 'B': return Key::Kind::Down;
    case 'C': return Key::Kind::Right;
    case 'D': return Key::Kind::Left;
    case 'Z': return Key::Kind::BackTab;
    default: return Key::Kind::Other;
  }
}

}  // namespace

size_t decode_keys(std::string_view b, bool final, std::vector<Key>& out) {
  size_t i = 0;
  while (i < b.size()) {
    if (b[i] != kEsc) {
      Key key;
      const size_t n = plain_key(b, i, final, key);
      if (n == 0) break;
      out.push_back(key);
      i += n;
      continue;
    }
    if (i + 1 >= b.size()) {
      if (!final) break;
      out.push_back(Key{Key::Kind::Esc, 0});
      ++i;
      continue;
    }
    const char next = b[i + 1];
    if (next == '[') {
      // CSI: parameter and intermediate bytes up to a final byte 0x40..0x7E.
      size_t j = i + 2;
      while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7E)) ++j;
      if (j >= b.size()) {
        if (!final) break;
        out.push_back(Key{Key::Kind::Other, 0});
        i = b.size();
        continue;
      }
      out.push_back(Key{sequence_key(b[j]), 0});
      i = j + 1;
    } else if (next == 'O') {
      if (i + 2 >= b.size() && !final) break;
      out.push_back(Key{i + 2 < b.size() ? sequence_key(b[i + 2]) : Key::Kind::Other, 0});
      i = std::min(b.size(), i + 3);
    } else if (next == kEsc) {
      out.push_back(Key{Key::Kind::Esc, 0});
      ++i;
    } else {
      // Alt+key: the key itself, its modifier ignored.
      Key key;
      const size_t n = plain_key(b, i + 1, final, key);
      if (n == 0) break;
      out.push_back(key);
      i += 1 + n;
    }
  }
  return i;
}

Action action_for(const Key& key) {
  using K = Action::Kind;
  auto act = [&](K kind, size_t index = 0) { return Action{kind, index, key}; };
  switch (key.kind) {
    case Key::Kind::Esc: return act(K::Quit);
    case Key::Kind::Tab:
    case Key::Kind::Right:
    case Key::Kind::Down: return act(K::Next);
    case Key::Kind::BackTab:
    case Key::Kind::Left:
    case Key::Kind::Up: return act(K::Prev);
    case Key::Kind::Char: break;
    default: return act(K::Other);
  }
  switch (key.ch) {
    case 'q':
    case 'Q': return act(K::Quit);
    case 'p':
    case 'P': return act(K::TogglePause);
    case '/': return act(K::Search);
    case '?': return act(K::Help);
    case 'a':
    case 'A': return act(K::Alerts);
    case 'z':
    case 'Z': return act(K::Zoom);
    case 't':
    case 'T': return act(K::Texts);
    case 'd':
    case 'D': return act(K::NextDistribution);
    default:
      if (key.ch >= '1' && key.ch <= '9') return act(K::Select, static_cast<size_t>(key.ch - '1'));
      return act(K::Other);
  }
}

}  // namespace zilk::tui
