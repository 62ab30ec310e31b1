// Error values: empty means success. An error has a message, an optional wrapped cause,
// optionally several joined errors, and an optional typed payload (for example the panel's
// status and code). is() and as() search the whole chain.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace harbrix {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  // An error whose message is `message` and whose cause is `cause` (kept reachable by is/as).
  static Error wrap_as(std::string message, Error cause);
  // "prefix: cause".
  static Error wrap(const std::string& prefix, Error cause);
  // An error carrying a typed payload that as<T>() finds anywhere in a chain.
  template <class T>
  static Error with_payload(std::string message, T payload, Error cause = {}) {
    Error e = wrap_as(std::move(message), std::move(cause));
    const_cast<Node*>(e.node_.get())->payload = std::move(payload);
    return e;
  }

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  const std::string& message() const;
  Error cause() const;

  // Identity: an error is the same as another when it is the same value (a copy of it).
  bool same(const Error& other) const { return node_ && node_ == other.node_; }

  // Searches this error, its causes and joined errors for `target` (by identity).
  bool is(const Error& target) const;

  // The first payload of type T in the chain, or null.
  template <class T>
  const T* as() const {
    const T* found = nullptr;
    visit([&](const Error& e) {
      if (found) return;
      if (e.node_->payload.has_value()) found = std::any_cast<T>(&e.node_->payload);
    });
    return found;
  }

  friend Error join(std::vector<Error> errors);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::vector<std::shared_ptr<const Node>> joined;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  template <class F>
  void visit(F&& f) const {
    if (!node_) return;
    f(*this);
    if (node_->cause) Error(node_->cause).visit(f);
    for (const auto& j : node_->joined) Error(j).visit(f);
  }

  std::shared_ptr<const Node> node_;
};

// Joins the non-empty errors into one whose message is theirs separated by newlines.
// Empty when all are empty; the error itself when only one is not.
Error join(std::vector<Error> errors);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace harbrix
