#include "shared/base/error.h"

namespace base {

Error Error::Make(std::string text, Kind kind, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), kind, std::move(cause.node_)}));
}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Kind Error::GetKind() const { return node_ ? node_->kind : Kind::other; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Is(const Error& err, Kind kind) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == kind) return true;
  }
  return false;
}

}  // namespace base
