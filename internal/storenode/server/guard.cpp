/*
 * Holds request checks used by handlers. rejectTraversal wraps a handler so that every request
 * passes through guard first. guard decodes the full target, including any query, and refuses
 * dot-dot fields before the wrapped handler runs. Handlers call validKey on a routed key and
 * formValue on the raw query string.
 */
#include "internal/storenode/server/guard.h"

#include <memory>
#include <optional>
#include <utility>

#include "internal/base/percent.h"
#include "internal/storenode/server/reply.h"

namespace pelorin::storenode::server {

namespace {

// True when the decoded target has a field exactly ".." between "/" or "\"
// separators.
bool hasDotDotField(std::string_view s) {
  std::size_t start = 0;
  // Running i up to size closes the last field, so "/obj/a/.." is caught. For example, "a\\..\\b"
  // splits into "a", "..", "b" and returns true at the second separator.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      if (s.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

boost::asio::awaitable<void> guard(std::shared_ptr<const httpserver::Handler> next, httpserver::Request& req,
                                   httpserver::ReplyWriter& w) {
  // Decoding happens once, so "%2e%2e" is seen as "..", while "%252e%252e" only becomes "%2e%2e"
  // and passes.
  std::optional<std::string> decoded = base::PercentDecode(req.target);
  if (!decoded || hasDotDotField(*decoded)) {
    co_await writeErr(w, 400, "invalid key");
    co_return;
  }
  co_await (*next)(req, w);
}

}  // namespace

httpserver::Handler rejectTraversal(httpserver::Handler next) {
  auto shared = std::make_shared<const httpserver::Handler>(std::move(next));
  return [shared](httpserver::Request& req, httpserver::ReplyWriter& w) { return guard(shared, req, w); };
}

bool validKey(std::string_view key) {
  if (key.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = key.find('/', start);
    // Only "/" splits here, so "a\\..\\b" is a valid key; "a//.." checks "a", "" and "..", and
    // fails on the last piece.
    if (key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string formValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string> n = base::PercentDecode(raw_name, true);
    if (!n) continue;
    std::optional<std::string> v = base::PercentDecode(raw_value, true);
    if (!v) continue;
    if (*n == name) return std::move(*v);
  }
  return {};
}

}  // namespace pelorin::storenode::server
