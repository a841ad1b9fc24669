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

}  // namespace zilk::core
