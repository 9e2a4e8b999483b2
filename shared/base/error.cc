/*
 * Builds and walks chains of immutable failure nodes: copying an Error shares its nodes, and a
 * null node pointer means success throughout.
 */
#include "shared/base/error.h"

#include <cstring>

namespace base {

Error Error::Make(std::string text, Kind kind, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), kind, std::move(cause.node_)}));
}

const std::string& Error::Text() const {
  // Text returns a reference, so nil needs a string that outlives the call.
  static const std::string empty;
  return node_ ? node_->text : empty;
}


Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Is(const Error& err, Kind kind) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == kind) return true;
  }
  return false;
}

std::string LowerFirstLetter(std::string text) {
  // "EOF" has a capital second letter and stays; "No such file" becomes "no such file".
  const bool acronym = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !acronym) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string OSErrorText(int errnum) { return LowerFirstLetter(std::strerror(errnum)); }

}  // namespace base
