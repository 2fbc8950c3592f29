/*
 * Builds and searches error chains: each Error shares an immutable Node whose causes point at the
 * nodes it wraps, so wrapping shares the inner nodes rather than copying them.
 */
#include "internal/base/error.h"

namespace base {

namespace {
// Text returns a reference, so an empty Error needs a lasting empty string.
const std::string kEmpty;
}

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

std::vector<Error> Error::Causes() const {
  std::vector<Error> out;
  if (node_) {
    for (const auto& c : node_->causes) out.push_back(Error(c));
  }
  return out;
}

Error WrapText(const Error& inner, std::string text) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  // An empty inner adds no cause.
  if (inner.node_) n->causes.push_back(inner.node_);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

Error Wrap(const Error& inner, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += inner.Text();
  return WrapText(inner, std::move(text));
}

Error Join(const Error& a, const Error& b) {
  auto n = std::make_shared<Error::Node>();
  n->text = a.Text() + "\n" + b.Text();
  if (a.node_) n->causes.push_back(a.node_);
  if (b.node_) n->causes.push_back(b.node_);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target.node_) return !err.node_;
  std::vector<const Error::Node*> stack;
  if (err.node_) stack.push_back(err.node_.get());
  while (!stack.empty()) {
    const Error::Node* n = stack.back();
    stack.pop_back();
    // Identity by node address: equal texts in different nodes do not match.
    if (n == target.node_.get()) return true;
    // Depth-first over every cause, so both sides of a Join are searched.
    for (const auto& c : n->causes) stack.push_back(c.get());
  }
  return false;
}

}  // namespace base
