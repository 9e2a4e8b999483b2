// Small UTF-8 helpers shared by the formatter, the JSON codec and the logger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Decodes one code point at s[i]. On success returns the code point and sets len to its
// byte length; on an invalid or truncated sequence returns -1 and sets len to 1.
// Surrogate code points (U+D800..U+DFFF) and overlong forms are invalid.
std::int32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);
void AppendRune(std::string& out, std::int32_t r);

}  // namespace base
