/*
 * Builds errors as chains of immutable, shared nodes, each holding a text, an optional payload and
 * the node of its cause. An Error without a node means no error: its text and its cause are both
 * empty.
 */
#include "base/error.h"

namespace tormel {

namespace {
const std::string kEmpty;
}

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr})) {}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, std::move(cause.node_)})) {}

Error::Error(std::string text, std::shared_ptr<const ErrorPayload> payload, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(payload), std::move(cause.node_)})) {}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

// Walks the causes comparing node addresses, so two errors with the same text are still different.
// An empty target matches only an empty error.
bool Error::is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

Error wrap(const Error& cause, std::string_view context) {
  std::string text(context);
  text += " : ";
  text += cause.text();
  return Error(std::move(text), cause);
}

Error transportError(std::string text, Error cause) {
  // Built on the first call and shared by all later ones, as the payload only marks the kind of
  // error.
  static const auto payload = std::make_shared<const TransportError>();
  return Error(std::move(text), payload, std::move(cause));
}

Error decodeError(std::string text, Error cause) {
  static const auto payload = std::make_shared<const DecodeError>();
  return Error(std::move(text), payload, std::move(cause));
}

}  // namespace tormel
