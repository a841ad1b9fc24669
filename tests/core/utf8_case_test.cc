#include "core/utf8_case.h"

#include <gtest/gtest.h>

namespace zilk::core {
namespace utf8_case_test {
namespace {

TEST(Capitalize, FirstCharacterOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"loss", "Loss"},
      {"Loss", "Loss"},
      {"val_loss", "Val_loss"},
      {"1cycle", "1cycle"},
      {"\xc3\x9f" "eta", "SSeta"},                      // ß
      {"\xc3\x9f\xc3\x9f", "SS\xc3\x9f"},              // only the first
      {"\xc5\x89x", "\xca\xbcNx"},                     // ŉ -> ʼN
      {"\xc3\xa9lan", "\xc3\x89lan"},                  // é -> É
      {"\xc3\xbf", "\xc5\xb8"},                        // ÿ -> Ÿ
      {"\xc2\xb5s", "\xce\x9cs"},                      // µ -> Μ
      {"\xc4\x81", "\xc4\x80"},                        // ā -> Ā
      {"\xc4\xba", "\xc4\xb9"},                        // ĺ -> Ĺ
      {"\xc5\xbe", "\xc5\xbd"},                        // ž -> Ž
      {"\xc4\xb1", "I"},                               // dotless ı -> I
      {"\xc5\xbf", "S"},                               // long ſ -> S
      {"\xc7\x86", "\xc7\x84"},                        // ǆ -> Ǆ
      {"\xc7\x85", "\xc7\x84"},                        // ǅ -> Ǆ
      {"\xc7\x8e", "\xc7\x8d"},                        // ǎ -> Ǎ
      {"\xc7\xb0", "J\xcc\x8c"},                       // ǰ -> J̌
      {"\xcf\x89", "\xce\xa9"},                        // ω -> Ω
      {"\xcf\x82", "\xce\xa3"},                        // ς -> Σ
      {"\xce\xac", "\xce\x86"},                        // ά -> Ά
      {"\xce\x90", "\xce\x99\xcc\x88\xcc\x81"},        // ΐ -> Ϊ́
      {"\xd1\x8f\xd0\xb1", "\xd0\xaf\xd0\xb1"},        // яб -> Яб
      {"\xd1\x90", "\xd0\x80"},                        // ѐ -> Ѐ
      {"\xd3\x82", "\xd3\x81"},                        // ӂ -> Ӂ
      {"\xd3\x8f", "\xd3\x80"},                        // ӏ -> Ӏ
      {"\xd5\xa1", "\xd4\xb1"},                        // ա -> Ա
      {"\xe1\x83\x90", "\xe1\xb2\x90"},                // ა -> Ა
      {"\xe1\xba\xa1", "\xe1\xba\xa0"},                // ạ -> Ạ
      {"\xef\xac\x81ne", "FIne"},                      // ﬁ -> FI
      {"\xef\xbd\x82", "\xef\xbc\xa2"},                // ｂ -> Ｂ
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},  // no case
      {"\xf0\x9f\x98\x80x", "\xf0\x9f\x98\x80x"},      // emoji
      {"\xff" "abc", "\xff" "abc"},                    // invalid UTF-8 stays
      {"\xc3", "\xc3"},                                // truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(capitalize(c.in), c.want);
  }
}

}  // namespace
}  // namespace utf8_case_test
}  // namespace zilk::core
