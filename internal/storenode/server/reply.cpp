#include "internal/storenode/server/reply.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "internal/base/utf8.h"

namespace pelorin::storenode::server {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Controls, and the characters that matter inside HTML.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = base::DecodeRune(s, i, cp);
    if (n == 0) {
      // Each byte outside a well-formed sequence stands for one U+FFFD.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// The shortest text that reads back as `v`: positional for 0 and for
// magnitudes in [1e-6, 1e21), exponent form ("1e-7", "1.5e+21") otherwise.
// REQUIRES: v is finite.
void appendDouble(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  if (neg) out.push_back('-');
  double mag = std::fabs(v);
  if (mag >= 1e-6 && mag < 1e21) {
    // The decimal point goes after `point` digits.
    int point = exp + 1;
    int n = static_cast<int>(digits.size());
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out += std::to_string(exp < 0 ? -exp : exp);
}

struct ValueWriter {
  std::string& out;

  bool operator()(const std::string& s) const {
    appendString(out, s);
    return true;
  }
  bool operator()(bool b) const {
    out += b ? "true" : "false";
    return true;
  }
  bool operator()(std::uint64_t u) const {
    out += std::to_string(u);
    return true;
  }
  bool operator()(double d) const {
    if (!std::isfinite(d)) return false;
    appendDouble(out, d);
    return true;
  }
  bool operator()(const std::optional<std::vector<std::string>>& arr) const {
    if (!arr) {
      out += "null";
      return true;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (i > 0) out.push_back(',');
      appendString(out, (*arr)[i]);
    }
    out.push_back(']');
    return true;
  }
};

}  // namespace

std::optional<std::string> encodeJSON(const JSONObject& obj) {
  std::string out = "{";
  bool first = true;
  // std::map keeps the names in ascending byte order.
  for (const auto& [name, value] : obj) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, name);
    out.push_back(':');
    if (!std::visit(ValueWriter{out}, value)) return std::nullopt;
  }
  out.push_back('}');
  return out;
}

boost::asio::awaitable<void> writeJSON(httpserver::ReplyWriter& w, int status, const JSONObject& obj) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::optional<std::string> text = encodeJSON(obj);
  if (!text) co_return;
  text->push_back('\n');
  // A failed write means the client is gone; there is no one to tell.
  base::IgnoreError(co_await w.Write(*text));
}

boost::asio::awaitable<void> writeErr(httpserver::ReplyWriter& w, int status, std::string_view msg) {
  // Built apart from the co_await: g++ 12 cannot keep an initializer list
  // alive across a suspension point.
  JSONObject obj;
  obj.emplace("error", std::string(msg));
  co_await writeJSON(w, status, obj);
}

std::string itoa(std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace pelorin::storenode::server
