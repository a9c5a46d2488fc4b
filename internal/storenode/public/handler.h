// The public read listener's request handler: GET /pub/{key...}?t=TOKEN,
// behind the traversal guard.
//
// Thread-safety: holds only the shared backend and the fixed public-key text.
#pragma once

#include <string>

#include "internal/httpserver/handler.h"
#include "internal/storage/backend.h"

namespace pelorin::storenode::pub {

// `backend` must outlive the handler. `public_key` is the issuer's key text,
// checked by readtoken::Verify on every request (never at build time).
httpserver::Handler PublicReadHandler(const storage::Backend& backend, std::string public_key);

}  // namespace pelorin::storenode::pub
