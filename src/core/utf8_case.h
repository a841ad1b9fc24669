// Upper-casing the first character of a name, for the titles the system
// gives metrics ("loss" is watched by the "Loss" detector). The mapping
// table lives beside the UTF-8 helpers it is built on.
#pragma once

#include <string>
#include <string_view>

namespace zilk::core {

// `text` with its first character upper-cased by the Unicode full mapping
// (one character may become several: "ßx" gives "SSx"), the rest unchanged.
// Covers Latin, Greek (without the polytonic block), Cyrillic, Armenian and
// Georgian letters and the Latin ligatures; other characters, and text that
// does not start with valid UTF-8, are left as they are.
std::string capitalize(std::string_view text);

}  // namespace zilk::core
