// The store listener's request handler: the private object API and the
// health report, behind the traversal guard.
//
// Thread-safety: the handler holds only its fixed Options and the shared
// backend; it serves any number of requests at once.
#pragma once

#include <string>

#include "internal/httpserver/handler.h"
#include "internal/storage/backend.h"

namespace pelorin::storenode::server {

struct Options {
  std::string Root;  // the storage root as configured; read by the health report
  bool AcceptWrites = true;
};

// Registers PUT/GET/HEAD/DELETE /obj/{key...}, GET /list and GET /healthz.
// `backend` must outlive the handler.
httpserver::Handler Handler(const storage::Backend& backend, Options options);

}  // namespace pelorin::storenode::server
