// Text helpers with Go's semantics (Unicode white space, Unicode lower case).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Removes leading and trailing Unicode white space (ASCII \t \n \v \f \r and blank, U+0085,
// U+00A0 and the Unicode space separators).
std::string_view TrimSpace(std::string_view s);
// Unicode simple lower case of every code point; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
// Removes every trailing occurrence of c.
std::string_view TrimRightChar(std::string_view s, char c);
bool Contains(std::string_view s, std::string_view part);

// Hexadecimal digits: the value of c (0 to 15), or -1 when c is not one.
int HexValue(char c);
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

}  // namespace base
