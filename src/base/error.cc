/*
 * Builds error values as nodes held by shared pointers, so copying an Error shares its node and
 * is() compares node addresses, not text. Wrapping keeps the old node as the cause; joining keeps
 * several nodes side by side for visit to walk.
 */
#include "base/error.h"

namespace harbrix {

namespace {
const std::string kEmpty;
}

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  node_ = std::move(n);
}

Error Error::wrap_as(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause.node_);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::wrap(const std::string& prefix, Error cause) {
  // The message is composed before the cause is moved on, since wrap_as takes its node away.
  std::string m = prefix + ": " + cause.message();
  return wrap_as(std::move(m), std::move(cause));
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // visit calls nothing on an empty error, so this case is settled first.
  if (!target.node_) return !node_;
  bool found = false;
  visit([&](const Error& e) { found = found || e.node_ == target.node_; });
  return found;
}

Error join(std::vector<Error> errors) {
  std::vector<std::shared_ptr<const Error::Node>> nodes;
  for (auto& e : errors)
    if (e.node_) nodes.push_back(std::move(e.node_));
  if (nodes.empty()) return {};
  if (nodes.size() == 1) return Error(std::move(nodes[0]));
  auto n = std::make_shared<Error::Node>();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) n->message += '\n';
    n->message += nodes[i]->message;
  }
  n->joined = std::move(nodes);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

}  // namespace harbrix
