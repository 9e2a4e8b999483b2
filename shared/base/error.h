// Failures as values. An Error is nil (success) or a text with a chain of causes:
// callers put their own description in front and test the cause with Is, never the text.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace base {

enum class Kind {
  other,
  canceled,          // "context canceled"
  deadlineExceeded,  // "context deadline exceeded"
  notFound,          // a tool that is not on the search path
  startFailed,       // the tool was found but could not be started
  exited,            // "exit status N"
  killed,            // the tool was killed (context ended during the run)
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // nil
  // text is the whole message; cause (if any) is kept for Is() and Cause().
  static Error Make(std::string text, Kind kind = Kind::other, Error cause = {});

  explicit operator bool() const { return node_ != nullptr; }
  // The whole message; empty for nil.
  const std::string& Text() const;
  Error Cause() const;

  // True when err or any error down its cause chain has this kind.
  friend bool Is(const Error& err, Kind kind);
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    Kind kind;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, Kind kind);

// The system's text for errnum in the lower-case form every message of ours uses ("no such
// file or directory"); a text starting with an acronym ("EOF") keeps its capitals.
std::string OSErrorText(int errnum);
// The same rule for a text from elsewhere (an error_code's message).
std::string LowerFirstLetter(std::string text);

// A value or an error; value is meaningful only when err is nil.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace base
