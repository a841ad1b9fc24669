#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zilk::core {
namespace utf8_test {
namespace {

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

// The validator reads ASCII text many bytes at a time: a sequence anywhere
// in a line, in any block or in the tail after the last whole block, is
// judged as on its own. Each is placed after 0 to 70 ASCII bytes, with ASCII
// after it too.
TEST(ValidUtf8, ASequenceIsJudgedWhereverItStands) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"\xc3\xa9", true},          {"\xe2\x80\x94", true},     {"\xf0\x9f\x98\x80", true},
      {"\x80", false},              {"\xc3", false},              {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},     {"\xed\xa0\x80", false},     {"\xf4\x90\x80\x80", false},
      {"\xff", false},              {"\xe2\x80", false},
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 70; ++before) {
      for (size_t after : {0, 1, 7, 33}) {
        const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'z');
        SCOPED_TRACE(::testing::Message() << c.bytes << " after " << before << ", before " << after);
        EXPECT_EQ(is_valid_utf8(text), c.valid);
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(100, 'x')));
}

}  // namespace
}  // namespace utf8_test
}  // namespace zilk::core
