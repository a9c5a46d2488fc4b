// What the connection layer hands to a protocol session (HTTP/1.1 or
// HTTP/2) once the TLS handshake is done. Internal to the HTTPS server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "internal/httpserver/handler.h"

namespace pelorin::httpserver::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct SessionConfig {
  const Handler* handler = nullptr;
  // Zero means no limit.
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  // "host:port" of the client, for diagnostics.
  std::string remote;
};

// The graceful-shutdown notice of one connection. The server calls
// RequestShutdown() from any thread; the session, on its own executor, reads
// shutting_down() and registers a callback that runs (on that executor)
// when the shutdown starts, or at once if it already has. Always held by a
// shared_ptr.
class ConnControl : public std::enable_shared_from_this<ConnControl> {
 public:
  explicit ConnControl(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void RequestShutdown() {
    boost::asio::post(ex_, [self = shared_from_this()] {
      if (self->shutting_down_) return;
      self->shutting_down_ = true;
      if (self->on_shutdown_) self->on_shutdown_();
    });
  }

  bool shutting_down() const { return shutting_down_; }

  void set_on_shutdown(std::function<void()> fn) {
    on_shutdown_ = std::move(fn);
    if (shutting_down_ && on_shutdown_) boost::asio::post(ex_, on_shutdown_);
  }

 private:
  boost::asio::any_io_executor ex_;
  bool shutting_down_ = false;
  std::function<void()> on_shutdown_;
};

// Serve requests on an established TLS connection until the peer closes it,
// a time-out or error ends it, or a requested shutdown has let the current
// requests finish. Neither closes the TCP socket; the caller does.
boost::asio::awaitable<void> ServeHttp1(TlsStream& stream, const SessionConfig& config, ConnControl& control);
boost::asio::awaitable<void> ServeHttp2(TlsStream& stream, const SessionConfig& config, ConnControl& control);

}  // namespace pelorin::httpserver::detail
