#include "shared/base/strings.h"

#include <utf8proc.h>

#include "shared/base/utf8.h"

namespace base {
namespace {

bool IsSpaceRune(std::int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    const std::int32_t r = DecodeRune(s, start, len);
    if (r < 0 || !IsSpaceRune(r)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    std::size_t len;
    const std::int32_t r = DecodeRune(s, b, len);
    if (r < 0 || b + len != end) {
      // The last byte is not the end of a valid sequence: not space.
      break;
    }
    if (!IsSpaceRune(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const std::int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      out.push_back(s[i]);
    } else if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + 32 : r));
    } else {
      AppendRune(out, utf8proc_tolower(r));
    }
    i += len;
  }
  return out;
}

std::string_view TrimRightChar(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
