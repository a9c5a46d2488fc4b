/*
 * Decodes UTF-8 one sequence at a time and sorts code points into white space and printable
 * characters. TrimSpace builds on DecodeRune and IsSpace. It scans forward from the front and
 * backward from the end, stopping at the first invalid sequence or non-space. IsPrint calls
 * IsSpace so that every white-space character except the ASCII blank counts as unprintable.
 */
#include "internal/base/utf8.h"

namespace pelorin::base {

// The lead byte sets the length and its payload bits. Each continuation byte then adds six bits.
// For example, "é" is C3 A9: the payload is 3, then (3 << 6) | 0x29 = 0xE9, which is at least
// 0x80, so the function returns 2.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A byte of the form 10xxxxxx, or F8..FF, cannot start a sequence.
    return 0;
  }
  // A sequence cut short by the end of s is invalid; no byte past the end is read.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms. For example, C0 80 decodes to 0, which is below 0x80. The
  // upper bound catches lead bytes F5..F7 and sequences from F4 90 upward.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsPrint(char32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return false;  // C0, DEL, C1, NBSP
  if (IsSpace(cp)) return false;
  if (cp == 0xAD) return false;                                 // soft hyphen (Cf)
  if (cp >= 0x600 && cp <= 0x605) return false;                 // Arabic number signs (Cf)
  if (cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x180E) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;               // zero-width, marks
  if (cp >= 0x202A && cp <= 0x202E) return false;               // bidi embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;               // invisible operators
  if (cp == 0xFEFF) return false;                               // BOM
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;               // interlinear annotation
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;               // surrogates
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;               // private use
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;               // non-characters
  // Masking the low 16 bits covers the last two code points of every plane at once.
  if ((cp & 0xFFFE) == 0xFFFE) return false;                    // U+xFFFE, U+xFFFF
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;             // tags
  if (cp >= 0xF0000) return false;                              // private use planes
  return cp <= 0x10FFFF;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    const std::size_t n = DecodeRune(s, b, cp);
    if (n == 0 || !IsSpace(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence.
    std::size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const std::size_t n = DecodeRune(s, start, cp);
    // If the decoded length differs from the bytes stepped over, the bytes there are invalid.
    // Trimming then stops rather than skipping them. An all-space input leaves b == e and yields
    // an empty view.
    if (n != e - start || !IsSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace pelorin::base
