// Request guards shared by both listeners' handlers.
#pragma once

#include <string>
#include <string_view>

#include "internal/httpserver/handler.h"

namespace pelorin::storenode::server {

// Wraps `next` (a router): percent-decodes the whole request target once and
// answers 400 "invalid key" when an escape is bad or any field between "/"
// or "\" separators is exactly ".."; otherwise calls `next` unchanged.
httpserver::Handler rejectTraversal(httpserver::Handler next);

// False for the empty key and for keys with a "/"-separated piece "..".
bool validKey(std::string_view key);

// The first value of `name` in a query string decoded as HTML form data
// ("&"-separated pairs, "+" for a blank, percent escapes; pairs holding ";"
// or a bad escape are skipped), or empty text.
std::string formValue(std::string_view query, std::string_view name);

}  // namespace pelorin::storenode::server
