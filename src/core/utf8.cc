/*
 * Validates, decodes, repairs, trims and escapes UTF-8 held in plain byte strings. seq_len decides
 * what is valid, and decode_at relies on the length it returned for the same position, so it must
 * be called first. The two functions that replace bad input advance one byte after a failure, so a
 * broken sequence can yield several U+FFFD.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace zilk::core {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t seq_len(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  // The smallest code point that needs n bytes; anything below it is an overlong form, such as C0
  // 80 for U+0000.
  uint32_t min;
  if ((b0 & 0xe0) == 0xc0) { n = 2; min = 0x80; }
  else if ((b0 & 0xf0) == 0xe0) { n = 3; min = 0x800; }
  else if ((b0 & 0xf8) == 0xf0) { n = 4; min = 0x10000; }
  else return 0;
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + n > s.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07 for
  // four.
  uint32_t cp = b0 & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Besides overlong forms, this rejects values beyond Unicode's range and the surrogates, which
  // UTF-8 may not encode.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Checks nothing itself: n must come from seq_len at the same i. For E2 82 AC the value goes 2,
// 130, 8364, which is U+20AC.
uint32_t decode_at(std::string_view s, size_t i, size_t n) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return b0;
  uint32_t cp = b0 & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

}  // namespace

// Leaves cp untouched when it returns 0, which also happens for i at or past the end.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  if (i >= s.size()) return 0;
  const size_t n = seq_len(s, i);
  if (n) cp = decode_at(s, i, n);
  return n;
}

// cp must be a Unicode scalar value; it is not checked. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and
// its low six bits are 0x29.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  // Text is almost always ASCII: all bytes or-ed together, 32 at a time, and
  // one test for the whole text.
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    uint64_t w[4];
    // memcpy because the text need not be aligned for a uint64_t.
    std::memcpy(w, s.data() + i, sizeof w);
    any |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  // A byte outside ASCII has its top bit set, and OR keeps that bit. Only then is the text walked
  // again, sequence by sequence.
  if ((any & 0x8080808080808080ULL) == 0) return true;
  for (i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    const size_t n = seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = seq_len(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Skipping only one byte keeps a good character that follows a broken lead: E2 41 gives
      // U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

// The result is a view into s, so it is valid only as long as the text behind s.
std::string_view trim_unicode_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const size_t n = seq_len(s, b);
    if (n == 0 || !is_space(decode_at(s, b, n))) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    const size_t n = seq_len(s, start);
    // The length must reach exactly to e; otherwise stray continuation bytes after a space, as in
    // 20 80, would be cut off with it.
    if (n == 0 || start + n != e || !is_space(decode_at(s, start, n))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Counts the bytes that are not continuation bytes, one for each sequence in valid text.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

void append_control_escape(std::string& out, char32_t c) {
  switch (c) {
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned d = (static_cast<uint32_t>(c) >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(kHex[d]);
      started = true;
    }
  }
  out.push_back('}');
}

std::string escape_for_terminal(std::string_view s) {
  size_t i = 0;
  // Plain printable ASCII, the usual case, is returned as it is.
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) < 0x7F) ++i;
  if (i == s.size()) return std::string(s);
  // Everything before i is ASCII, so the loop starts on a character boundary.
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for one invalid byte
      ++i;
      continue;
    }
    // Tested on the decoded value, because a C1 control takes two bytes in UTF-8: U+009B is C2 9B.
    if (is_control(cp)) append_control_escape(out, cp);
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace zilk::core
