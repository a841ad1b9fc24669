// Terminal input: bytes read from a raw-mode terminal turned into key
// presses, and key presses into the dashboard's actions.
//
// Escape sequences (CSI "ESC [ ... final", SS3 "ESC O x") are the arrow
// keys and Shift+Tab, or keys the dashboard does not use. A lone ESC byte is the Esc key only once no more
// bytes followed it within a short wait; the reader decides that and says so
// with `final`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zilk::tui {

struct Key {
  enum class Kind : uint8_t { Char, Esc, Enter, Backspace, Tab, BackTab, Up, Down, Left, Right, Other };
  Kind kind = Kind::Other;
  char32_t ch = 0;  // for Char: the character, control keys as their letter
  friend bool operator==(const Key&, const Key&) = default;
};

// Decodes the keys at the front of `bytes` into `out` and returns how many
// bytes were consumed. Unless `final`, a trailing sequence that may still be
// incomplete (a lone ESC, an unterminated CSI, a cut UTF-8 character) is left
// unconsumed for the next call; with `final` it is decoded as it stands.
size_t decode_keys(std::string_view bytes, bool final, std::vector<Key>& out);

// What a key asks of the dashboard in its normal view. Every action carries
// its key: while a metric name is being typed after "/", the loop reads the
// keys as text instead.
struct Action {
  enum class Kind : uint8_t { Quit, Select, TogglePause, Next, Prev, Search, Help, Alerts, Zoom, Texts, NextDistribution, Other };
  Kind kind = Kind::Other;
  size_t index = 0;  // for Select: 0..8
  Key key{};
  friend bool operator==(const Action& a, const Action& b) {
    return a.kind == b.kind && a.index == b.index;
  }
};

// q, Q, Esc (and Ctrl+Q, modifiers being ignored) quit; p, P toggle pause;
// 1-9 select the metric shown 1st-9th (index 0-8); Tab, Right and Down the
// next metric, Shift+Tab, Left and Up the previous one; "/" finds a metric by
// name; "?" shows the keys; a, A the list of alerts; z, Z zoom the selected
// chart; anything else is Other.
Action action_for(const Key& key);

}  // namespace zilk::tui
