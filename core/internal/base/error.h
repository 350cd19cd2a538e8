#pragma once
// Errors are values: a text, an optional cause and an optional typed payload.
// Wrapping puts context in front of the cause's text, separated by " : ".
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tormel {

// Typed information carried by an error (a service refusal, a transport failure...).
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text);
  Error(std::string text, Error cause);
  Error(std::string text, std::shared_ptr<const ErrorPayload> payload, Error cause = {});

  // A named error compared by identity with is(); make it once and keep it.
  static Error sentinel(std::string text) { return Error(std::move(text)); }

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;
  Error cause() const;

  // The first payload of type P along the chain, or nullptr.
  template <class P>
  const P* find() const {
    for (const Node* n = node_.get(); n; n = n->cause.get())
      if (auto* p = dynamic_cast<const P*>(n->payload.get())) return p;
    return nullptr;
  }
  // Whether this error or one of its causes is `target` (same error value, not same text).
  bool is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const ErrorPayload> payload;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// "context : cause text", keeping the cause reachable.
Error wrap(const Error& cause, std::string_view context);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline Status ok() { return {}; }
// The error of a Status, or no error.
inline Error errorOf(const Status& s) { return s ? Error() : s.error(); }

// A failure to reach a peer at all (connection, name resolution, TLS, time-out, cancellation).
struct TransportError : ErrorPayload {};
// An answer that could not be read as the expected record.
struct DecodeError : ErrorPayload {};

Error transportError(std::string text, Error cause = {});
Error decodeError(std::string text, Error cause = {});
inline bool isTransport(const Error& e) { return e.find<TransportError>() != nullptr; }
inline bool isDecode(const Error& e) { return e.find<DecodeError>() != nullptr; }

}  // namespace tormel
