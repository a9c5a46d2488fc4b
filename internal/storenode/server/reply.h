// JSON replies of the node's handlers.
//
// Thread-safety: stateless; any number of requests may use these at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/httpserver/handler.h"

namespace pelorin::storenode::server {

// A member value: text, boolean, unsigned integer, double, or an array of
// texts (nullopt is written as null).
using JSONValue = std::variant<std::string, bool, std::uint64_t, double, std::optional<std::vector<std::string>>>;
// Members; written in ascending byte order of their names.
using JSONObject = std::map<std::string, JSONValue>;

// Compact JSON text of `obj` without the final line feed, or nullopt when a
// double is NaN or infinite.
std::optional<std::string> encodeJSON(const JSONObject& obj);

// Sets "Content-Type: application/json" and the status, then writes the JSON
// text and a line feed in one write. When encoding fails the reply has the
// status and headers and an empty body. A failed write is ignored.
boost::asio::awaitable<void> writeJSON(httpserver::ReplyWriter& w, int status, const JSONObject& obj);

// writeJSON with the single member "error" = msg.
boost::asio::awaitable<void> writeErr(httpserver::ReplyWriter& w, int status, std::string_view msg);

// Decimal text of v.
std::string itoa(std::int64_t v);

}  // namespace pelorin::storenode::server
