// Whether bytes are UTF-8 text as RFC 3629 defines it: the shortest form of
// each code point, none above U+10FFFF, no UTF-16 surrogate halves. The same
// rule the JSON parser holds request bodies to, so that an argument refused
// in a body is refused in a URL as well.
//
// Contract: a pure function; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace vh::util {

// The length (1 to 4) of the UTF-8 sequence that begins at s[i], or 0 when
// the bytes there are none.
constexpr size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = 0;                        // continuation bytes that follow
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the first of them
  if (c >= 0xC2 && c <= 0xDF) n = 1;
  else if (c == 0xE0) n = 2, lo = 0xA0;  // below: overlong
  else if (c == 0xED) n = 2, hi = 0x9F;  // above: surrogates
  else if (c >= 0xE1 && c <= 0xEF) n = 2;
  else if (c == 0xF0) n = 3, lo = 0x90;  // below: overlong
  else if (c == 0xF4) n = 3, hi = 0x8F;  // above: past U+10FFFF
  else if (c >= 0xF1 && c <= 0xF3) n = 3;
  else return 0;  // a continuation byte first, C0/C1 (overlong), F5 and up
  if (s.size() - i <= n) return 0;
  for (size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return n + 1;
}

constexpr bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

}  // namespace vh::util
