// Time texts used on the wire.
#pragma once

#include <chrono>
#include <string>

namespace pelorin::base {

// IMF-fixdate in UTC, truncated to whole seconds:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

}  // namespace pelorin::base
