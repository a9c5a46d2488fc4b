// The context of one HTTP request, handed to storage and other request-scoped
// calls. `stop` is requested when the client goes away or the server gives up
// on the request; `deadline` is time_point::max() when there is none.
#pragma once

#include <chrono>
#include <stop_token>

namespace pelorin::base {

struct RequestContext {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::time_point::max();

  bool cancelled() const { return stop.stop_requested(); }
};

}  // namespace pelorin::base
