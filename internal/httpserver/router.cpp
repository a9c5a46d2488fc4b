/*
 * Matches requests to routes made of a method, literal path segments and an optional trailing rest
 * wildcard, and writes the router's own replies. Serve cleans the still-encoded path with
 * cleanPath and splits it with splitSegments. It then picks a route through matchPath, which
 * compares each segment after percent-decoding. Before dispatch it may answer with a 301 from
 * redirect (to the slash-ended form or to the clean path), or with a 404 or 405 from plainText.
 * Handle must fill routes_ before Serve runs, because Serve only reads it.
 */
#include "internal/httpserver/router.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/percent.h"

namespace pelorin::httpserver {

namespace {

// The decoded text, or `s` itself when it does not decode.
std::string unescapeOrRaw(std::string_view s) {
  // A segment with a malformed escape such as "%zz" is compared and stored undecoded instead of
  // being rejected.
  auto d = base::PercentDecode(s);
  return d ? std::move(*d) : std::string(s);
}

// Cleans a still-encoded path: a leading "/", no empty, "." or ".."
// segments, and a final "/" kept when the path had one.
std::string cleanPath(std::string_view p) {
  // Cleaning works on encoded text, so "%2F" is never taken as a separator and an encoded slash
  // stays inside one segment.
  std::string in = p.empty() || p.front() != '/' ? "/" + std::string(p) : std::string(p);
  std::vector<std::string_view> stack;
  std::string_view rest = in;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root is dropped, so "/../list" cleans to "/list".
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : stack) {
    out.push_back('/');
    out.append(seg);
  }
  // A path whose segments all vanish, e.g. "/list/..", cleans to the root.
  if (out.empty()) return "/";
  // Only the raw input's last character counts: "/obj/a/" keeps its slash, while "/obj/a/.."
  // cleans to "/obj" without one.
  if (in.back() == '/') out.push_back('/');
  return out;
}

// Segments of a path that starts with "/": the text after the leading "/"
// split at every "/", empty pieces kept.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segs;
  // The leading "/" is skipped and empty pieces are kept: "/obj/" gives {"obj", ""} and "/" gives
  // {""}, so the result always has at least one segment.
  std::string_view rest = path.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

// Location text: bytes outside ASCII percent-encoded.
std::string encodeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Only bytes 0x80 and above are escaped; "%" passes through, so escapes already in the path
    // are not encoded a second time.
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

// Escapes the characters that could close the href attribute or start markup in the redirect body.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Writes a one-line plain-text reply ending in a newline; nosniff keeps clients from treating it
// as another type.
boost::asio::awaitable<void> plainText(ReplyWriter& w, int status, std::string_view msg) {
  Headers& h = w.Header();
  // A Content-Length set earlier would not fit this body, so it is removed.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(msg);
  body.push_back('\n');
  // A failed write only means the client is gone.
  base::IgnoreError(co_await w.Write(body));
}

boost::asio::awaitable<void> redirect(const Request& req, ReplyWriter& w, std::string_view path) {
  std::string target(path);
  // The query is carried over unchanged, e.g. "/obj?x=1" redirects to "/obj/?x=1".
  if (!req.query.empty()) {
    target.push_back('?');
    target.append(req.query);
  }
  target = encodeNonASCII(target);
  Headers& h = w.Header();
  h.Set("Location", target);
  bool get = req.method == "GET";
  // HEAD gets the same Content-Type as GET but no body; any other method gets neither.
  if (get || req.method == "HEAD") h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (get) {
    std::string body = "<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n";
    base::IgnoreError(co_await w.Write(body));
  }
}

// Taking the router by value keeps it referenced in the coroutine frame until Serve finishes, even
// if the handler that started the call is gone.
boost::asio::awaitable<void> serveShared(std::shared_ptr<const Router> router, Request& req, ReplyWriter& w) {
  co_await router->Serve(req, w);
}

// How a route's path fits a cleaned request path.
struct PathMatch {
  bool ok = false;
  std::string rest;  // the wildcard's value, decoded
};

// Fits a route's literal segments (and wildcard) to a cleaned path and its
// segments.
PathMatch matchPath(const std::vector<std::string>& literals, bool rest, std::string_view path,
                           const std::vector<std::string_view>& segs) {
  PathMatch m;
  // A wildcard needs at least one segment beyond the literals, possibly empty: "/obj/" ({"obj",
  // ""}) matches "/obj/{key...}" with value "", but "/obj" ({"obj"}) does not.
  if (rest ? segs.size() < literals.size() + 1 : segs.size() != literals.size()) return m;
  std::size_t offset = 1;  // after the leading "/"
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (unescapeOrRaw(segs[i]) != literals[i]) return m;
    // offset follows the raw path past each literal and its slash. The wildcard value is therefore
    // cut from undecoded text and decoded once, so "a%252F" yields "a%2F" and "a%2Fb" yields
    // "a/b".
    offset += segs[i].size() + 1;
  }
  m.ok = true;
  if (rest) m.rest = unescapeOrRaw(path.substr(offset));
  return m;
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler h) {
  Route r;
  std::size_t blank = pattern.find(' ');
  r.method = std::string(pattern.substr(0, blank));
  // A pattern without a blank is taken whole as the method, with path "/".
  std::string_view path = blank == std::string_view::npos ? std::string_view("/") : pattern.substr(blank + 1);
  std::vector<std::string_view> segs = splitSegments(path);
  std::string_view last = segs.back();
  // The wildcard must have a non-empty name: "{...}" is exactly five characters and stays a
  // literal segment, while "{key...}" yields the name "key".
  if (last.size() > 5 && last.front() == '{' && last.ends_with("...}")) {
    r.rest = true;
    r.rest_name = std::string(last.substr(1, last.size() - 5));
    segs.pop_back();
  }
  for (std::string_view s : segs) r.segments.emplace_back(s);
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

boost::asio::awaitable<void> Router::Serve(Request& req, ReplyWriter& w) const {
  // The asterisk target matches no route, so it always gets 400; HTTP/1.1 and later, including
  // HTTP/2, also get "Connection: close".
  if (req.target == "*") {
    if (req.proto_major > 1 || (req.proto_major == 1 && req.proto_minor >= 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    co_return;
  }

  const std::string clean = cleanPath(req.path);
  const std::vector<std::string_view> segs = splitSegments(clean);

  // The best route for `method`: a literal route before a wildcard one, and
  // among wildcard routes the one with the most literal segments.
  auto find = [&](std::string_view method, std::string_view path,
                  const std::vector<std::string_view>& psegs) -> std::pair<const Route*, std::string> {
    const Route* best = nullptr;
    std::string best_rest;
    for (const Route& r : routes_) {
      if (r.method != method) continue;
      PathMatch m = matchPath(r.segments, r.rest, path, psegs);
      if (!m.ok) continue;
      // A literal route beats any wildcard route. Among wildcard routes, only a strictly longer
      // literal prefix replaces the current best, so on a tie the route registered first is kept.
      bool better = best == nullptr || (best->rest && !r.rest) ||
                    (best->rest && r.rest && r.segments.size() > best->segments.size());
      if (better) {
        best = &r;
        best_rest = std::move(m.rest);
      }
    }
    return {best, std::move(best_rest)};
  };
  auto findForMethod = [&](std::string_view path, const std::vector<std::string_view>& psegs) {
    auto found = find(req.method, path, psegs);
    // HEAD falls back to GET routes only when no HEAD route fits.
    if (found.first == nullptr && req.method == "HEAD") found = find("GET", path, psegs);
    return found;
  };

  auto [route, rest] = findForMethod(clean, segs);

  std::optional<std::string> with_slash;
  if (clean.back() != '/') with_slash = clean + "/";

  // The slash redirect happens only when the slash form reaches a wildcard with an empty value,
  // i.e. the path is exactly the wildcard's prefix. "/obj" goes to "/obj/", but "/a/b" does not
  // redirect through "/a/{r...}", because its value would be "b/".
  if (route == nullptr && with_slash) {
    const std::vector<std::string_view> wsegs = splitSegments(*with_slash);
    auto [wroute, wrest] = findForMethod(*with_slash, wsegs);
    if (wroute != nullptr && wroute->rest && wrest.empty()) {
      co_await redirect(req, w, *with_slash);
      co_return;
    }
  }

  // This check runs after the slash redirect but before any 405. So POST "/obj//a" still gets a
  // 301 to "/obj/a", and "/obj/a/.." goes straight to "/obj/" in one redirect.
  if (clean != req.path) {
    co_await redirect(req, w, clean);
    co_return;
  }

  if (route == nullptr) {
    // A std::set yields the Allow list sorted and free of duplicates, e.g. "DELETE, GET, HEAD,
    // PUT".
    std::set<std::string> allowed;
    std::vector<std::string_view> wsegs;
    if (with_slash) wsegs = splitSegments(*with_slash);
    for (const Route& r : routes_) {
      // The slash form counts too, so POST "/obj" gets 405 naming the /obj/ routes instead of 404.
      if (matchPath(r.segments, r.rest, clean, segs).ok ||
          (with_slash && matchPath(r.segments, r.rest, *with_slash, wsegs).ok)) {
        allowed.insert(r.method);
      }
    }
    // HEAD is listed wherever GET is, since GET routes also serve HEAD.
    if (allowed.contains("GET")) allowed.insert("HEAD");
    if (allowed.empty()) {
      co_await plainText(w, 404, "404 page not found");
      co_return;
    }
    std::string allow;
    for (const std::string& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    co_await plainText(w, 405, "Method Not Allowed");
    co_return;
  }

  // The value is stored under the name given in the pattern, so handlers look it up with that
  // name.
  if (route->rest) req.path_values.emplace_back(route->rest_name, std::move(rest));
  co_await route->handler(req, w);
}

Handler AsHandler(std::shared_ptr<const Router> router) {
  // The lambda holds the router's shared_ptr, so the returned handler alone keeps the router
  // alive.
  return [router = std::move(router)](Request& req, ReplyWriter& w) { return serveShared(router, req, w); };
}

}  // namespace pelorin::httpserver
