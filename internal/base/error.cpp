/*
 * Implements Error as a chain of shared immutable nodes, each holding its text and a pointer to
 * its cause. Wrap links a new node to the cause's node, and Is walks that chain comparing node
 * addresses, never text. SysError and Quote build message text for callers.
 */
#include "internal/base/error.h"

#include <cstdint>
#include <cstring>

#include "internal/base/utf8.h"

namespace pelorin::base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(const Error& cause, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::text() const {
  // A static empty string lets text() return a reference even for the success value.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  // A success target never matches, even when err is also success.
  if (!target.node_) return false;
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string desc = std::strerror(errnum);
  // Only an ASCII capital in the first position is lowered: "No such file or directory" becomes
  // "no such file or directory".
  if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z') desc[0] = static_cast<char>(desc[0] - 'A' + 'a');
  std::string text;
  // The 3 extra characters are the blank after op and the ": " after path.
  text.reserve(op.size() + path.size() + desc.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(desc);
  return Error::New(std::move(text));
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = DecodeRune(s, i, cp);
    // When DecodeRune takes no bytes, that single byte is written as \xHH and decoding resumes at
    // the next byte, so one bad byte does not hide the text after it.
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    i += n;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(cp)) {
      out.append(s.substr(i - n, n));
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(cp >> sh) & 0xF];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(cp >> sh) & 0xF];
    }
  }
  out += '"';
  return out;
}

}  // namespace pelorin::base
