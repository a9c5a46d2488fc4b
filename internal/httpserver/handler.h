// The contract between the HTTPS server and the request handlers.
//
// The server parses each request (HTTP/1.1 or HTTP/2), builds a Request and a
// ReplyWriter and co_awaits the listener's Handler on the connection's
// executor. Handlers see only these types: no socket, SSL or nghttp2.
//
// Reply completion (done by the server, on both protocols):
//  - a handler that writes body bytes before calling WriteHeader sends 200;
//    one that returns without either gets 200 with an empty body;
//  - without a "Content-Type" (and without a non-empty "Content-Encoding"),
//    a non-empty body gets a sniffed type from its first 512 bytes;
//  - the start of the body is held in a buffer (2048 bytes on HTTP/1.1,
//    4096 on HTTP/2): a body that ends inside it gets "Content-Length";
//    a longer one is sent chunked (HTTP/1.1) or without a length (HTTP/2);
//  - 1xx, 204 and 304 replies carry no body and no "Content-Length";
//  - every reply carries "Date";
//  - HEAD replies drop the body but keep the computed "Content-Length".
//
// Thread-safety: a Request and its ReplyWriter belong to the one task that
// serves the request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/reader.h"

namespace pelorin::httpserver {

// Header fields in arrival (or insertion) order; names compare without
// regard to ASCII case.
class Headers {
 public:
  // The first value of `name`, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Replaces every value of `name` with one value (kept at the position of
  // the first one, or appended).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  // The request target exactly as sent, path and query together, still
  // percent-encoded (HTTP/1.1 request line; HTTP/2 ":path").
  std::string target;
  // The path part of the target (before any "?"), still percent-encoded.
  std::string path;
  // The query after "?", without the "?"; has_query tells "?" from none.
  std::string query;
  bool has_query = false;
  Headers headers;
  // 1.1 for HTTP/1.1 (1.0 for HTTP/1.0), 2.0 for HTTP/2.
  int proto_major = 1;
  int proto_minor = 1;
  // The body length known before reading: the declared Content-Length,
  // 0 for a request without a body, -1 when none is announced (chunked, or
  // an HTTP/2 request without content-length and without END_STREAM).
  std::int64_t content_length = 0;
  // The request body; never null. Reading it after its end returns 0.
  base::AsyncReader* body = nullptr;
  // Cancelled when the client goes away.
  base::RequestContext ctx;
  // Values captured by the router's wildcards ("key"), by name.
  std::vector<std::pair<std::string, std::string>> path_values;

  // The captured value named `name`, or empty text.
  std::string_view PathValue(std::string_view name) const;
};

class ReplyWriter {
 public:
  ReplyWriter() = default;
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;
  virtual ~ReplyWriter() = default;

  // The reply's header fields; changes after WriteHeader (or the first
  // Write) have no effect.
  virtual Headers& Header() = 0;

  // Fixes the status and the headers. Only the first call counts.
  virtual void WriteHeader(int status) = 0;

  // Appends body bytes (sending 200 first when no status was set). Returns
  // an error when the client is gone or the stream was reset; later writes
  // fail the same way. Bodies of HEAD requests and of 1xx/204/304 replies
  // are dropped silently.
  virtual boost::asio::awaitable<base::Error> Write(std::span<const std::byte> data) = 0;
  boost::asio::awaitable<base::Error> Write(std::string_view data) {
    return Write(std::as_bytes(std::span<const char>(data.data(), data.size())));
  }

  // True once the status line and headers have gone out towards the client
  // (the body outgrew the buffer); until then the reply can still be reset.
  virtual bool Committed() const = 0;

  // Forgets the status, the headers and any buffered body, as if nothing had
  // been written. REQUIRES: !Committed().
  virtual void Reset() = 0;

  // Ends the reply as failed so that the client sees an incomplete transfer:
  // HTTP/1.1 closes the connection without completing the body (no final
  // chunk, or fewer bytes than the announced length); HTTP/2 resets the
  // stream. Later writes fail.
  virtual void Abort() = 0;
};

// A request handler. It returns when the reply is complete; the server then
// finishes the reply as described at the top of this file.
using Handler = std::function<boost::asio::awaitable<void>(Request&, ReplyWriter&)>;

}  // namespace pelorin::httpserver
