// Pieces of reply completion and connection timing shared by the HTTP/1.1
// and HTTP/2 sessions. Internal to the HTTPS server.
//
// Thread-safety: the free functions keep no state. An IoDeadline belongs to
// one connection and is used only on that connection's executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/httpserver/handler.h"
#include "internal/httpserver/sniff.h"

namespace pelorin::httpserver::detail {

// False for the statuses that never carry a body: 1xx, 204 and 304.
bool BodyAllowedForStatus(int status);

// The reason phrase of `status` ("OK", "Not Found"), or "status code N" for
// a code without a registered phrase.
std::string StatusText(int status);

// Sets "Content-Type" from the first kSniffLen (sniff.h) bytes of `body_start` when
// the reply has none, has no non-empty "Content-Encoding" and the body is
// not empty.
void SniffContentTypeIfNeeded(Headers& headers, std::span<const std::byte> body_start);

// The value of the "Date" header for the current time.
std::string DateValue();

// "host:port" of an endpoint, the host of IPv6 addresses in brackets and
// IPv4-mapped IPv6 addresses written as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// One deadline on a socket's I/O: when it passes, every pending operation on
// the socket is cancelled, the socket is shut down (the connection is given
// up) and expired() turns true. Arm it before an
// operation and Disarm it afterwards. Handlers of old arms never act on a
// newer arm, and the object may be destroyed with a wait still pending.
class IoDeadline {
 public:
  IoDeadline(boost::asio::ip::tcp::socket& socket);
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;
  ~IoDeadline();

  // time_point::max() disarms.
  void ArmAt(std::chrono::steady_clock::time_point when);
  void ArmAfter(std::chrono::nanoseconds d) { ArmAt(std::chrono::steady_clock::now() + d); }
  void Disarm() { ArmAt(std::chrono::steady_clock::time_point::max()); }
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::httpserver::detail
