// Small UTF-8 helpers shared by the readers and the table and terminal code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zilk::core {

bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Removes leading and trailing Unicode white space (input must be valid UTF-8).
std::string_view trim_unicode_space(std::string_view s);
// Number of Unicode scalar values (input must be valid UTF-8).
size_t char_count(std::string_view s);

}  // namespace zilk::core
