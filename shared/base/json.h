// The JSON writer and reader for the agent's fixed records. Not a general JSON library:
// decoding follows the rules the agent needs (keys matched without regard to case, the last
// duplicate winning, null leaving a field as it is, invalid UTF-8 and unpaired surrogates
// becoming U+FFFD, integers that must fit int64), and encoding escapes HTML-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace base {

// A JSON string literal with its quotes: \" \\ \n \r \t \b \f, other controls as \u00XX,
// < > & as \u003c \u003e \u0026, U+2028 U+2029 as \u2028 \u2029, invalid bytes as \ufffd.
std::string QuoteJSON(std::string_view s);
void AppendQuotedJSON(std::string& out, std::string_view s);

}  // namespace base
