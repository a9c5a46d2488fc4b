// Content sniffing for replies that carry no "Content-Type".
//
// Used by the server's reply completion: a non-empty body without a
// "Content-Type" (and without a non-empty "Content-Encoding") gets the type
// that DetectContentType gives for its first bytes.
//
// Thread-safety: stateless.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace pelorin::httpserver {

// The bytes this detector looks at, at most.
inline constexpr std::size_t kSniffLen = 512;

// The media type of `data` by the WHATWG MIME Sniffing rules for unknown
// types, looking at no more than its first kSniffLen bytes. Never fails: text
// without binary bytes gives "text/plain; charset=utf-8", anything else that
// no signature matches gives "application/octet-stream". The result points to
// static storage.
std::string_view DetectContentType(std::span<const std::byte> data);

}  // namespace pelorin::httpserver
