// The JSON writer and reader for the agent's fixed records. Not a general JSON library:
// decoding follows the rules the agent needs (keys matched without regard to case, the last
// duplicate winning, null leaving a field as it is, invalid UTF-8 and unpaired surrogates
// becoming U+FFFD, integers that must fit int64), and encoding escapes HTML-safe.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "shared/base/error.h"

namespace base {

// A JSON string literal with its quotes: \" \\ \n \r \t \b \f, other controls as \u00XX,
// < > & as \u003c \u003e \u0026, U+2028 U+2029 as \u2028 \u2029, invalid bytes as \ufffd
// (one per byte that is not part of valid UTF-8).
std::string QuoteJSON(std::string_view s);
void AppendQuotedJSON(std::string& out, std::string_view s);

// One member of a fixed record: its JSON key and where its value goes. A string field takes
// only a JSON string, an int64 field only a JSON integer (no fraction, no exponent) within
// int64, a bool field only true or false.
struct JSONField {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, bool*> target;
};

// Decodes data, which must be one JSON value followed by nothing but JSON white space, into
// fields. The value must be an object or null (null changes nothing). Members are applied in
// document order: a key goes to the field with exactly that key, otherwise to the field whose
// key equals it without regard to letter case, otherwise it is ignored whatever it holds (at
// any nesting depth; the reader does not recurse). A null member leaves its field as it is.
// Strings are unescaped; invalid UTF-8 bytes and unpaired \u surrogates become U+FFFD.
// Any syntax error, or a value of the wrong type for a field, is an error; fields may then
// hold partial results and must be thrown away. recordName only appears in error texts.
Error DecodeJSONRecord(std::string_view data, std::string_view recordName,
                       std::initializer_list<JSONField> fields);

}  // namespace base
