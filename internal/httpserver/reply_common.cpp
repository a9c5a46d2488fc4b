/*
 * Shared reply helpers for the HTTP/1.1 and HTTP/2 sessions: status checks and reason phrases,
 * content-type sniffing, a per-thread cached Date value, endpoint text, and IoDeadline. IoDeadline
 * is a timer that, when it fires, cancels and shuts down a socket's connection. It keeps its
 * timer, generation counter and expired flag in a State held by shared_ptr. Because of that, a
 * wait's handler can still read the State after the IoDeadline itself is destroyed.
 */
#include "internal/httpserver/reply_common.h"

#include <algorithm>

#include <boost/beast/http/status.hpp>

#include "internal/base/timefmt.h"
#include "internal/httpserver/sniff.h"

namespace pelorin::httpserver::detail {

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::string StatusText(int status) {
  namespace http = boost::beast::http;
  // int_to_status returns unknown for codes Beast has no entry for, so 599 gives "status code 599"
  // instead of an empty phrase.
  if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
    return "status code " + std::to_string(status);
  }
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.data(), reason.size());
}

void SniffContentTypeIfNeeded(Headers& headers, std::span<const std::byte> body_start) {
  if (body_start.empty() || headers.Has("Content-Type")) return;
  // A non-empty Content-Encoding means the body bytes are not the content itself, so no type is
  // guessed from them; an empty value still allows sniffing.
  if (auto enc = headers.Get("Content-Encoding"); enc && !enc->empty()) return;
  headers.Set("Content-Type", DetectContentType(body_start.first(std::min(body_start.size(), kSniffLen))));
}

std::string DateValue() {
  // Formatted once per second per thread: every reply carries one.
  thread_local std::chrono::sys_seconds cached_at{};
  thread_local std::string cached;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The empty check forces formatting on a thread's first call, even if the clock happens to read
  // the default-constructed cached_at.
  if (now != cached_at || cached.empty()) {
    cached = base::FormatHTTPDate(now);
    cached_at = now;
  }
  return cached;
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv4 client on a dual-stack socket appears as ::ffff:a.b.c.d; unwrapping it yields
  // "a.b.c.d:port" instead of a bracketed IPv6 form.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

struct IoDeadline::State {
  explicit State(boost::asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
  boost::asio::ip::tcp::socket* socket;  // null once the owner is gone
  boost::asio::steady_timer timer;
  std::uint64_t generation = 0;
  bool expired = false;
};

IoDeadline::IoDeadline(boost::asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}

IoDeadline::~IoDeadline() {
  // Nulling the socket stops a handler that has already been queued from touching a socket the
  // owner may have destroyed; State itself lives on in the handler's copy of state_.
  state_->socket = nullptr;
  state_->timer.cancel();
}

void IoDeadline::ArmAt(std::chrono::steady_clock::time_point when) {
  // Bumping the generation first invalidates any earlier wait, even one whose success is already
  // queued; the cancel then aborts a wait that is still pending.
  const std::uint64_t gen = ++state_->generation;
  state_->timer.cancel();
  // For time_point::max() the method stops after the cancel, so no wait is left pending; Disarm
  // relies on this.
  if (when == std::chrono::steady_clock::time_point::max()) return;
  state_->timer.expires_at(when);
  state_->timer.async_wait([st = state_, gen](const boost::system::error_code& ec) {
    // A wait that completed just before a re-arm may still arrive here with
    // success; the generation tells it apart from the current one.
    if (ec || gen != st->generation || st->socket == nullptr) return;
    st->expired = true;
    boost::system::error_code ignored;
    // The connection is given up: pending operations fail now and later
    // ones at once.
    st->socket->cancel(ignored);
    st->socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  });
}

bool IoDeadline::expired() const { return state_->expired; }

}  // namespace pelorin::httpserver::detail
