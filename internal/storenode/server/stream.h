// Streaming an object from storage into a reply.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/base/reader.h"
#include "internal/httpserver/handler.h"

namespace pelorin::storenode::server {

// Copies `src` into the reply in fixed-size pieces until its end. A failed
// read never passes for a complete object: before any byte has gone out the
// reply is replaced by the JSON error (`fail_status`, `fail_msg`); after
// that the reply is aborted so the client sees an incomplete transfer. A
// failed write (the client went away) just stops the copy. For a HEAD
// request (`head`) the copy also stops once the reply has gone out: the
// layer drops every body byte, and only a body that fits its buffer still
// changes what the client sees (the computed length).
boost::asio::awaitable<void> copyObject(base::Reader& src, httpserver::ReplyWriter& w, bool head, int fail_status,
                                        std::string_view fail_msg);

}  // namespace pelorin::storenode::server
