// Test helpers for handlers: a ReplyWriter that records what a handler sent,
// a request body over a fixed text, a request builder, and a way to run an
// awaitable to completion on a private io_context.
//
// Header-only; for tests of any package that serves Handlers. Not
// thread-safe: one writer per request, as on the server.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/base/error.h"
#include "internal/base/reader.h"
#include "internal/httpserver/handler.h"

namespace pelorin::httpserver::testutil {

// Records the reply as a server would complete it, without buffering rules:
// the status (200 when the handler only wrote, or did nothing), the headers
// as they stood when the status was fixed, and every body byte (HEAD bodies
// are kept, so tests can see what a handler tried to send).
class RecordingWriter : public ReplyWriter {
 public:
  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
    sent_headers_ = headers_;
  }

  boost::asio::awaitable<base::Error> Write(std::span<const std::byte> data) override {
    if (aborted_) co_return base::Error::New("recording writer: reply aborted");
    if (!fail_writes_.ok()) co_return fail_writes_;
    WriteHeader(200);
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    ++writes_;
    co_return base::Error();
  }
  using ReplyWriter::Write;

  bool Committed() const override { return committed_; }

  void Reset() override {
    headers_.Clear();
    sent_headers_.Clear();
    wrote_header_ = false;
    status_ = 200;
    body_.clear();
    writes_ = 0;
  }

  void Abort() override { aborted_ = true; }

  // The status sent, or 200 when none was (as the server completes it).
  int status() const { return status_; }
  // True once WriteHeader or Write fixed the status.
  bool wrote_header() const { return wrote_header_; }
  // The headers at the time the status was fixed, or the current ones when
  // it was not (yet).
  const Headers& headers() const { return wrote_header_ ? sent_headers_ : headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers().Get(name); }
  const std::string& body() const { return body_; }
  // Number of successful Write calls.
  int writes() const { return writes_; }
  bool aborted() const { return aborted_; }

  // Makes every later Write fail with `err` (the client went away).
  void FailWrites(base::Error err) { fail_writes_ = std::move(err); }
  // Makes Committed() report `c`.
  void SetCommitted(bool c) { committed_ = c; }

 private:
  Headers headers_;
  Headers sent_headers_;
  bool wrote_header_ = false;
  int status_ = 200;
  std::string body_;
  int writes_ = 0;
  bool committed_ = false;
  bool aborted_ = false;
  base::Error fail_writes_;
};

// A request body over a fixed text, handed out in reads of at most
// `max_chunk` bytes.
class StringBody : public base::AsyncReader {
 public:
  explicit StringBody(std::string data = {}, std::size_t max_chunk = 64 * 1024)
      : data_(std::move(data)), max_chunk_(max_chunk) {}

  boost::asio::awaitable<base::Result<std::size_t>> Read(std::span<std::byte> buf) override {
    std::size_t n = std::min({buf.size(), max_chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return base::Result<std::size_t>{n, base::Error()};
  }

 private:
  std::string data_;
  std::size_t max_chunk_;
  std::size_t pos_ = 0;
};

// A request with `method` and `target` (split into path and query), HTTP/1.1,
// and an empty body owned by the returned holder.
struct TestRequest {
  StringBody body;
  Request req;

  TestRequest(std::string method, std::string target, std::string body_text = {})
      : body(std::move(body_text)) {
    req.method = std::move(method);
    req.target = target;
    std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      req.has_query = true;
      req.query = target.substr(q + 1);
    }
    req.content_length = 0;
    req.body = &body;
  }
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;
};

// Runs `aw` on a fresh io_context until it completes; rethrows what it threw.
template <class T>
T RunAwait(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) result.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void RunAwait(boost::asio::awaitable<void> aw) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Calls `h` with the request and writer and waits for it to return.
inline void Serve(const Handler& h, Request& req, ReplyWriter& w) { RunAwait(h(req, w)); }

}  // namespace pelorin::httpserver::testutil
