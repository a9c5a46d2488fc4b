// Small UTF-8 and Unicode helpers used by the text encoders (log records,
// quoted error texts, JSON).
#pragma once

#include <cstddef>
#include <string_view>

namespace pelorin::base {

// Decodes the UTF-8 sequence that starts at s[i]. Returns its length in bytes
// and stores the code point in `cp`; returns 0 when the bytes there do not
// form a valid, shortest-form sequence of a scalar value.
// REQUIRES: i < s.size().
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& cp);

// True for Unicode White_Space characters (blank, tab, line ends, NEL,
// NBSP, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t cp);

// True for graphic characters: letters, marks, numbers, punctuation,
// symbols and the ASCII blank. Controls, format characters, other spaces,
// surrogates, private-use code points and non-characters are not printable.
bool IsPrint(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace pelorin::base
