#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zilk::core {
namespace utf8_test {

// What the terminal and standard error are shown of text from run files and
// the wire: control characters visible, never acted on.
TEST(EscapeForTerminal, ControlCharactersBecomeVisible) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"loss", "loss"},
      {"", ""},
      {"a b/c\\d", "a b/c\\d"},
      {"caf\xc3\xa9 \xe5\xad\xa6", "caf\xc3\xa9 \xe5\xad\xa6"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"\x7f", "\\u{7f}"},
      {"\xc2\x9b" "31m", "\\u{9b}31m"},  // C1 control sequence introducer
      {"\xc2\xa0", "\xc2\xa0"},          // no-break space is printable
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},
      {"\x07\x08\x0b\x0c\x1f", "\\u{7}\\u{8}\\u{b}\\u{c}\\u{1f}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_for_terminal(c.in), c.out);
  }
}

}  // namespace utf8_test
}  // namespace zilk::core
