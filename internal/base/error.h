// Error values shared by every component of the node.
//
// An Error is a small immutable value: the empty Error means success;
// otherwise it holds a message and, optionally, the error it wraps. Copies
// share one node, so a sentinel keeps its identity however often it is
// copied, and Is() answers "is, or wraps" by identity, never by text.
//
// Thread-safety: Errors are immutable and may be shared freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pelorin::base {

class [[nodiscard]] Error {
 public:
  // The success value.
  Error() = default;

  // A new error with the given message and no cause.
  static Error New(std::string text);
  // A new error with the full message `text` that wraps `cause`; the cause's
  // text goes where the caller puts it, e.g. Wrap(e, "storage: write: " + e.text()).
  static Error Wrap(const Error& cause, std::string text);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The message; empty for success.
  const std::string& text() const;
  // The wrapped error, or success when there is none.
  Error cause() const;

  // True when `err` is `target` or wraps it, at any depth. A success value
  // is never matched.
  friend bool Is(const Error& err, const Error& target);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);

// Marks a result that is dropped on purpose, so swallowed errors can be found
// by searching for this name.
inline void IgnoreError(const Error&) {}

// A value returned beside an error; `value` is meaningful only when err.ok().
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// "OP PATH: DESCRIPTION", the description being strerror(errnum) with its
// first letter in lower case ("open /x/y: no such file or directory").
Error SysError(std::string_view op, std::string_view path, int errnum);

// Go-style %q quoting: the text in double quotes with \" \\ and escapes for
// control bytes, non-printable characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

}  // namespace pelorin::base
