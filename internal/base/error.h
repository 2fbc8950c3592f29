// Error values with a cause chain.
//
// An Error carries its full text and, optionally, the errors it wraps. Wrapping keeps the inner
// error recognisable: Is(err, target) walks the chain and compares identities, so a fixed error
// value (a sentinel) stays testable after any number of prefixes were put in front of it.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  // An empty Error has the text "" and no identity; it is what a default-constructed
  // std::expected error holds and should not normally be returned.
  Error() = default;
  explicit Error(std::string text);

  // A fixed error value that callers can test for with Is. Keep it in a variable and return copies.
  static Error Sentinel(std::string text) { return Error(std::move(text)); }

  // The whole text, the wrapped errors' texts included.
  const std::string& Text() const;
  const char* what() const { return Text().c_str(); }

  // The errors this one wraps (empty for a leaf).
  std::vector<Error> Causes() const;

  // Attaches a typed payload (for example a refusal record) that As<T> finds along the chain.
  template <class T>
  Error WithPayload(T value) const;

  template <class T>
  friend const T* As(const Error& err);
  friend bool Is(const Error& err, const Error& target);
  friend Error Wrap(const Error& inner, std::string_view prefix);
  friend Error WrapText(const Error& inner, std::string text);
  friend Error Join(const Error& a, const Error& b);

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<std::shared_ptr<const Node>> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "prefix: inner text"; the result wraps inner.
Error Wrap(const Error& inner, std::string_view prefix);
// A new text chosen by the caller (which normally contains inner.Text()); the result wraps inner.
Error WrapText(const Error& inner, std::string text);
// Two errors as one: the texts on two lines; Is and As see both.
Error Join(const Error& a, const Error& b);
// Whether target is err itself or anywhere in its chain.
bool Is(const Error& err, const Error& target);

template <class T>
Error Error::WithPayload(T value) const {
  auto n = std::make_shared<Node>();
  n->text = Text();
  if (node_) n->causes.push_back(node_);
  n->payload = std::move(value);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

template <class T>
const T* As(const Error& err) {
  std::vector<const Error::Node*> stack;
  if (err.node_) stack.push_back(err.node_.get());
  while (!stack.empty()) {
    const Error::Node* n = stack.back();
    stack.pop_back();
    if (const T* p = std::any_cast<T>(&n->payload)) return p;
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace base
