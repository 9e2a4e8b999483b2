// What every fuzz target shares: a failed property prints the input (quoted, so that any
// byte shows) and what went wrong, then aborts, which both libFuzzer and the replay program
// report as a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/base/format.h"
#include "shared/base/utf8.h"

namespace fuzzcheck {

[[noreturn]] inline void fail(std::string_view what, std::string_view input, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %.*s\n  input: %s\n", static_cast<int>(what.size()), what.data(),
               base::Quote(input).c_str());
  if (!detail.empty()) std::fprintf(stderr, "  detail: %s\n", base::Quote(detail).c_str());
  std::abort();
}

// True when s is well-formed UTF-8 (no surrogates, no overlong forms).
inline bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (base::DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

inline std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits an input into its first n-1 lines and the rest (the last part may hold newlines).
// Missing parts are empty.
template <std::size_t N>
void splitLines(std::string_view in, std::string_view (&parts)[N]) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const std::size_t nl = in.find('\n');
    parts[i] = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  }
  parts[N - 1] = in;
}

// s with every letter and digit in [begin, end) replaced by another of its kind (a-f, g-z,
// A-F, G-Z, 0-9 each rotated among themselves) except in %XX escapes, so that the text keeps
// its structure, its escapes and its character classes. Where a text may hold a password, an error about it that
// changes with this replacement shows part of the password.
inline std::string disguise(std::string_view s, std::size_t begin, std::size_t end) {
  std::string out(s);
  auto rotate = [](char c, char first, char last) { return c == last ? first : static_cast<char>(c + 1); };
  for (std::size_t i = begin; i < end && i < out.size(); ++i) {
    char& c = out[i];
    if (c == '%') {
      i += 2;
      continue;
    }
    if (c >= 'a' && c <= 'f') c = rotate(c, 'a', 'f');
    else if (c >= 'g' && c <= 'z') c = rotate(c, 'g', 'z');
    else if (c >= 'A' && c <= 'F') c = rotate(c, 'A', 'F');
    else if (c >= 'G' && c <= 'Z') c = rotate(c, 'G', 'Z');
    else if (c >= '0' && c <= '9') c = rotate(c, '0', '9');
  }
  return out;
}

}  // namespace fuzzcheck
