// Method-and-path routing for the node's listeners.
//
// Patterns are "METHOD /literal/segments" optionally ending in the rest
// wildcard "{key...}". The router cleans the path (301 to the clean form),
// redirects "/obj" to "/obj/" where a wildcard pattern would match, serves
// HEAD from GET routes when no HEAD route fits, and answers 404 and 405
// (with "Allow") itself. Matched handlers find the wildcard's value with
// Request::PathValue("key").
//
// Thread-safety: fill the table with Handle() before serving; Serve may then
// run on any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/httpserver/handler.h"

namespace pelorin::httpserver {

class Router {
 public:
  // Registers `h` for `pattern`, e.g. "GET /obj/{key...}" or "GET /list".
  void Handle(std::string_view pattern, Handler h);

  boost::asio::awaitable<void> Serve(Request& req, ReplyWriter& w) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // literal segments
    bool rest = false;                  // ends in {name...}
    std::string rest_name;
    Handler handler;
  };
  std::vector<Route> routes_;

  friend class RouterTestPeer;
};

// Wraps a router (shared, read-only) as a Handler.
Handler AsHandler(std::shared_ptr<const Router> router);

}  // namespace pelorin::httpserver
