/*
 * Reads one JSON object into a map of its top-level members, and quotes text for writing JSON.
 * parseFlatObject runs a parser whose single cursor moves forward over the input; its helpers
 * consume what they recognise or return false, and a failure ends the parse with the offset
 * reached. Nested objects and arrays are checked for syntax, but only a marker is kept in their
 * place. Malformed UTF-8 is not an error in either direction: it becomes U+FFFD.
 */
#include "tools/devserver/flat_json.h"

#include <cerrno>
#include <cstdlib>

#include "shared/base/format.h"
#include "shared/base/utf8.h"

namespace devserver {
namespace {

constexpr std::int32_t kReplacement = 0xFFFD;
// Nested values are skipped by a recursive descent; the depth is bounded so that a hostile
// body cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Good for one parse, since pos_ and err_ are never reset. It holds only a view, so the text must
// outlive it.
class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  base::Result<jsonObject> object() {
    jsonObject obj;
    skipSpace();
    if (!consume('{')) return fail("expected an object");
    skipSpace();
    // The empty object is settled here, so the loop can insist on a key each time. A trailing
    // comma, as in {"a":1,}, therefore fails with "expected a key".
    if (consume('}')) return finish(std::move(obj));
    for (;;) {
      skipSpace();
      std::string key;
      // err_ is set only where a more exact reason is known; otherwise the general message is
      // used.
      if (!string(key)) return fail(err_.empty() ? "expected a key" : err_);
      skipSpace();
      if (!consume(':')) return fail("expected ':'");
      skipSpace();
      jsonValue v;
      if (!value(v, 1)) return fail(err_.empty() ? "bad value" : err_);
      // With duplicate keys the last value wins.
      obj[key] = std::move(v);
      skipSpace();
      if (consume(',')) continue;
      if (consume('}')) return finish(std::move(obj));
      return fail("expected ',' or '}'");
    }
  }

 private:
  base::Result<jsonObject> finish(jsonObject obj) {
    skipSpace();
    if (pos_ != s_.size()) return fail("data after the object");
    return {std::move(obj), {}};
  }
  // The offset is where the cursor stopped, counted in bytes from 0: {"a":1}x gives offset 7 with
  // "data after the object". The returned map is empty, so no half-read members get out.
  base::Result<jsonObject> fail(std::string_view what) {
    return {{}, base::Errorf("invalid JSON at offset %d: %s", static_cast<std::int64_t>(pos_), what)};
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool consume(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Matches a prefix only: for truex it takes true and leaves the x, which the caller then rejects
  // as a missing comma or bracket.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(jsonValue& out, int depth) {
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') {
      std::string str;
      if (!string(str)) return false;
      out = std::move(str);
      return true;
    }
    if (c == '{' || c == '[') {
      // Members of the outer object have depth 1, so 63 levels of nesting inside it are accepted
      // and the 64th is refused.
      if (depth >= kMaxDepth) {
        err_ = "nested too deeply";
        return false;
      }
      if (!skipNested(depth)) return false;
      out = jsonNested{};
      return true;
    }
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    if (literal("null")) {
      out = jsonNull{};
      return true;
    }
    return number(out);
  }

  // Expects the cursor on the opening bracket. It recurses through value with depth + 1, so the
  // limit there bounds this function too.
  bool skipNested(int depth) {
    char open = s_[pos_++];
    char close = open == '{' ? '}' : ']';
    skipSpace();
    if (consume(close)) return true;
    for (;;) {
      skipSpace();
      if (open == '{') {
        std::string key;
        if (!string(key)) return false;
        skipSpace();
        if (!consume(':')) return false;
        skipSpace();
      }
      jsonValue ignored;
      if (!value(ignored, depth + 1)) return false;
      skipSpace();
      if (consume(',')) continue;
      return consume(close);
    }
  }

  bool number(jsonValue& out) {
    std::size_t start = pos_;
    consume('-');
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
    // A leading zero must stand alone: of 01 only the 0 is taken, and the 1 left over makes the
    // caller fail.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    // Decided by spelling, not by value: 1.0 and 1e3 are stored as doubles, so intField does not
    // return them.
    bool integral = true;
    if (consume('.')) {
      integral = false;
      std::size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!consume('+')) consume('-');
      std::size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return false;
    }
    // The C conversion functions need a terminated string, which a view into the input is not.
    std::string text(s_.substr(start, pos_ - start));
    // strtoll sets errno only on failure, so a stale ERANGE would make a valid integer look out of
    // range.
    errno = 0;
    if (integral) {
      long long v = std::strtoll(text.c_str(), nullptr, 10);
      // An integer beyond 64 bits, such as 9223372036854775808, is not refused but falls through
      // and is stored as a double.
      if (errno != ERANGE) {
        out = static_cast<std::int64_t>(v);
        return true;
      }
    }
    out = std::strtod(text.c_str(), nullptr);
    return true;
  }

  // After a bad digit the cursor has already moved, so a caller that wants to go on must restore
  // it.
  bool hex4(std::int32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }

  // Appends to out, so callers pass an empty string. A missing opening quote returns false with
  // err_ untouched.
  bool string(std::string& out) {
    if (!consume('"')) return false;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        err_ = "control character in string";
        return false;
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return false;
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::int32_t r;
            if (!hex4(r)) return false;
            if (r >= 0xD800 && r < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
              std::size_t save = pos_;
              pos_ += 2;
              std::int32_t lo;
              if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                r = kReplacement;
              }
            } else if (r >= 0xD800 && r < 0xE000) {
              r = kReplacement;
            }
            base::AppendRune(out, r);
            break;
          }
          default:
            err_ = "bad escape";
            return false;
        }
        continue;
      }
      std::size_t len = 1;
      // A negative result marks malformed UTF-8, and len says how many bytes to step over in
      // either case.
      std::int32_t r = base::DecodeRune(s_, pos_, len);
      if (r < 0) {
        base::AppendRune(out, kReplacement);
      } else {
        out.append(s_.substr(pos_, len));
      }
      pos_ += len;
    }
    err_ = "unterminated string";
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string err_;
};

// No conversion takes place: a member of another type gives nullopt, just like a missing one.
template <class T>
std::optional<T> field(const jsonObject& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return std::nullopt;
}

}  // namespace

base::Result<jsonObject> parseFlatObject(std::string_view text) { return parser(text).object(); }

std::optional<std::string> stringField(const jsonObject& obj, const std::string& key) {
  return field<std::string>(obj, key);
}
std::optional<std::int64_t> intField(const jsonObject& obj, const std::string& key) {
  return field<std::int64_t>(obj, key);
}
std::optional<bool> boolField(const jsonObject& obj, const std::string& key) {
  return field<bool>(obj, key);
}

std::string jsonQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (base::DecodeRune(s, i, len) < 0) {
      // Written as an ASCII escape, so a bad input byte never reaches the output.
      out += "\\ufffd";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace devserver
