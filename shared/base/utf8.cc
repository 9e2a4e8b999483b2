/*
 * Turns UTF-8 bytes into code points and back, one at a time and without shared state. DecodeRune
 * steps over a bad byte with length 1, so a caller can resume right after it. AppendRune writes
 * U+FFFD for a value UTF-8 cannot carry, which includes the -1 of a failed decode.
 */
#include "shared/base/utf8.h"

namespace base {

std::int32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  len = 1;
  // The caller must keep i below s.size(): only the continuation bytes are checked against the
  // end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  std::size_t need;
  std::int32_t r, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; r = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 2; r = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 3; r = b0 & 0x07; min = 0x10000; }
  else return -1;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    // Reject overlong and out-of-range forms at the second byte, as Go's decoder does.
    if (k == 1) {
      if (b0 == 0xE0 && b < 0xA0) return -1;
      // ED A0 80 would give U+D800, the first surrogate.
      if (b0 == 0xED && b > 0x9F) return -1;
      if (b0 == 0xF0 && b < 0x90) return -1;
      if (b0 == 0xF4 && b > 0x8F) return -1;
    }
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = need + 1;
  return r;
}

void AppendRune(std::string& out, std::int32_t r) {
  // Replacing first leaves the branches below only encodable values, such as U+00E9, written as C3
  // A9.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace base
