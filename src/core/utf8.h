// Small UTF-8 helpers shared by the readers and the table and terminal code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zilk::core {

bool is_valid_utf8(std::string_view s);
// Decodes the scalar value starting at s[i] into `cp`; returns the length of
// its sequence, or 0 when s[i] does not start a valid one.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
void append_utf8(std::string& out, char32_t cp);
// Replaces every invalid sequence with U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Removes leading and trailing Unicode white space (input must be valid UTF-8).
std::string_view trim_unicode_space(std::string_view s);
// Number of Unicode scalar values (input must be valid UTF-8).
size_t char_count(std::string_view s);

// Control characters: C0 (U+0000..U+001F), DEL and C1 (U+0080..U+009F).
// A terminal acts on them instead of showing them.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }
// Appends the visible form of a control character: "\n", "\r", "\t", else
// "\u{1b}" (lower-case hexadecimal, no leading zeros).
void append_control_escape(std::string& out, char32_t c);
// Text from the wire or from run files (names, messages, paths) as it may be
// shown on a terminal or standard error: control characters escaped as
// above, invalid UTF-8 replaced by U+FFFD, everything else unchanged. Only
// for display; what the program writes to files stays byte for byte.
std::string escape_for_terminal(std::string_view s);

}  // namespace zilk::core
