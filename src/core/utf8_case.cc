#include "core/utf8_case.h"

#include <cstdint>

#include "core/utf8.h"

namespace zilk::core {

namespace {

// Lower-to-upper mappings of one code point to one code point, as ranges.
// `only` restricts a range to its odd or even members (alternating
// upper/lower pairs), where the lower member maps to its predecessor.
enum class Only : uint8_t { All, Odd, Even };
struct CaseRange {
  char32_t first, last;
  int32_t delta;
  Only only;
};

constexpr CaseRange kUpper[] = {
    {0x0061, 0x007A, -32, Only::All},      // ASCII
    {0x00B5, 0x00B5, 743, Only::All},      // micro sign -> Greek Mu
    {0x00E0, 0x00F6, -32, Only::All},      // Latin-1
    {0x00F8, 0x00FE, -32, Only::All},
    {0x00FF, 0x00FF, 121, Only::All},      // y diaeresis -> U+0178
    {0x0100, 0x012F, -1, Only::Odd},       // Latin Extended-A
    {0x0131, 0x0131, -232, Only::All},     // dotless i -> I
    {0x0133, 0x0137, -1, Only::Odd},
    {0x013A, 0x0148, -1, Only::Even},
    {0x014B, 0x0177, -1, Only::Odd},
    {0x017A, 0x017E, -1, Only::Even},
    {0x017F, 0x017F, -300, Only::All},     // long s -> S
    {0x0180, 0x0180, 195, Only::All},      // Latin Extended-B
    {0x0183, 0x0185, -1, Only::Odd},
    {0x0188, 0x0188, -1, Only::All},
    {0x018C, 0x018C, -1, Only::All},
    {0x0192, 0x0192, -1, Only::All},
    {0x0195, 0x0195, 97, Only::All},
    {0x0199, 0x0199, -1, Only::All},
    {0x019A, 0x019A, 163, Only::All},
    {0x019E, 0x019E, 130, Only::All},
    {0x01A1, 0x01A5, -1, Only::Odd},
    {0x01A8, 0x01A8, -1, Only::All},
    {0x01AD, 0x01AD, -1, Only::All},
    {0x01B0, 0x01B0, -1, Only::All},
    {0x01B4, 0x01B6, -1, Only::Even},
    {0x01B9, 0x01B9, -1, Only::All},
    {0x01BD, 0x01BD, -1, Only::All},
    {0x01BF, 0x01BF, 56, Only::All},
    {0x01C5, 0x01C5, -1, Only::All},       // digraphs: title and lower -> upper
    {0x01C6, 0x01C6, -2, Only::All},
    {0x01C8, 0x01C8, -1, Only::All},
    {0x01C9, 0x01C9, -2, Only::All},
    {0x01CB, 0x01CB, -1, Only::All},
    {0x01CC, 0x01CC, -2, Only::All},
    {0x01CE, 0x01DC, -1, Only::Even},
    {0x01DD, 0x01DD, -79, Only::All},
    {0x01DF, 0x01EF, -1, Only::Odd},
    {0x01F2, 0x01F2, -1, Only::All},
    {0x01F3, 0x01F3, -2, Only::All},
    {0x01F5, 0x01F5, -1, Only::All},
    {0x01F9, 0x021F, -1, Only::Odd},
    {0x0223, 0x0233, -1, Only::Odd},
    {0x023C, 0x023C, -1, Only::All},
    {0x023F, 0x0240, 10815, Only::All},
    {0x0242, 0x0242, -1, Only::All},
    {0x0247, 0x024F, -1, Only::Odd},
    {0x0371, 0x0373, -1, Only::Odd},       // Greek
    {0x0377, 0x0377, -1, Only::All},
    {0x037B, 0x037D, 130, Only::All},
    {0x03AC, 0x03AC, -38, Only::All},
    {0x03AD, 0x03AF, -37, Only::All},
    {0x03B1, 0x03C1, -32, Only::All},
    {0x03C2, 0x03C2, -31, Only::All},      // final sigma -> Sigma
    {0x03C3, 0x03CB, -32, Only::All},
    {0x03CC, 0x03CC, -64, Only::All},
    {0x03CD, 0x03CE, -63, Only::All},
    {0x03D0, 0x03D0, -62, Only::All},
    {0x03D1, 0x03D1, -57, Only::All},
    {0x03D5, 0x03D5, -47, Only::All},
    {0x03D6, 0x03D6, -54, Only::All},
    {0x03D7, 0x03D7, -8, Only::All},
    {0x03D9, 0x03EF, -1, Only::Odd},
    {0x03F0, 0x03F0, -86, Only::All},
    {0x03F1, 0x03F1, -80, Only::All},
    {0x03F2, 0x03F2, 7, Only::All},
    {0x03F3, 0x03F3, -116, Only::All},
    {0x03F5, 0x03F5, -96, Only::All},
    {0x03F8, 0x03F8, -1, Only::All},
    {0x03FB, 0x03FB, -1, Only::All},
    {0x0430, 0x044F, -32, Only::All},      // Cyrillic
    {0x0450, 0x045F, -80, Only::All},
    {0x0461, 0x0481, -1, Only::Odd},
    {0x048B, 0x04BF, -1, Only::Odd},
    {0x04C2, 0x04CE, -1, Only::Even},
    {0x04CF, 0x04CF, -15, Only::All},
    {0x04D1, 0x052F, -1, Only::Odd},
    {0x0561, 0x0586, -48, Only::All},      // Armenian
    {0x10D0, 0x10FA, 3008, Only::All},     // Georgian Mkhedruli -> Mtavruli
    {0x10FD, 0x10FF, 3008, Only::All},
    {0x1E01, 0x1E95, -1, Only::Odd},       // Latin Extended Additional
    {0x1E9B, 0x1E9B, -59, Only::All},
    {0x1EA1, 0x1EFF, -1, Only::Odd},
    {0x2170, 0x217F, -16, Only::All},      // small Roman numerals
    {0x2184, 0x2184, -1, Only::All},
    {0x24D0, 0x24E9, -26, Only::All},      // circled letters
    {0xFF41, 0xFF5A, -32, Only::All},      // fullwidth Latin
};

// Characters whose upper case is several characters (UTF-8).
struct MultiUpper {
  char32_t cp;
  const char* upper;
};
constexpr MultiUpper kMultiUpper[] = {
    {0x00DF, "SS"},                        // sharp s
    {0x0149, "\u02BCN"},                   // n preceded by apostrophe
    {0x01F0, "J\u030C"},                   // j with caron
    {0x0390, "\u0399\u0308\u0301"},        // iota with dialytika and tonos
    {0x03B0, "\u03A5\u0308\u0301"},        // upsilon with dialytika and tonos
    {0x0587, "\u0535\u0552"},              // Armenian ech-yiwn
    {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},
    {0x1E99, "Y\u030A"},
    {0x1E9A, "A\u02BE"},
    {0xFB00, "FF"},                        // Latin ligatures
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
};

char32_t upper_simple(char32_t cp) {
  for (const CaseRange& r : kUpper) {
    if (cp < r.first) break;  // the table is sorted
    if (cp > r.last) continue;
    if ((r.only == Only::Odd && cp % 2 == 0) || (r.only == Only::Even && cp % 2 == 1)) return cp;
    return static_cast<char32_t>(static_cast<int32_t>(cp) + r.delta);
  }
  return cp;
}

}  // namespace

std::string capitalize(std::string_view text) {
  char32_t cp = 0;
  const size_t len = decode_utf8(text, 0, cp);
  if (len == 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + 4);
  const char* multi = nullptr;
  for (const MultiUpper& m : kMultiUpper)
    if (m.cp == cp) multi = m.upper;
  if (multi != nullptr)
    out += multi;
  else
    append_utf8(out, upper_simple(cp));
  out.append(text.substr(len));
  return out;
}

}  // namespace zilk::core
