// The few JSON shapes the dev server reads and writes: flat objects of strings, integers and
// booleans (the enrolment body, the agent's ping and ack frames) and quoted strings for the
// paste frame. Nested values are skipped, not kept; the server needs none of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shared/base/error.h"

namespace devserver {

struct jsonNull {};
// A skipped array or object keeps only its place.
struct jsonNested {};
using jsonValue = std::variant<jsonNull, bool, std::int64_t, double, std::string, jsonNested>;
using jsonObject = std::map<std::string, jsonValue>;

// One JSON object, nothing but white space around it. Keys are kept as written; a repeated
// key keeps its last value. Invalid UTF-8 and unpaired surrogates become U+FFFD.
base::Result<jsonObject> parseFlatObject(std::string_view text);

// The member as a string / integer / boolean, or nullopt when it is absent or of another type.
std::optional<std::string> stringField(const jsonObject& obj, const std::string& key);
std::optional<std::int64_t> intField(const jsonObject& obj, const std::string& key);
std::optional<bool> boolField(const jsonObject& obj, const std::string& key);

// A JSON string literal with its quotes. Always valid UTF-8 (invalid bytes become \ufffd),
// because a WebSocket text message must be.
std::string jsonQuote(std::string_view s);

}  // namespace devserver
