// Hooks of the logger for its own tests: a chosen clock, a fixed zone and a
// writer over a file descriptor. The node itself uses only logging::New.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/logging/logging.h"

namespace pelorin::logging::detail {

struct Clock {
  // Source of record times; system_clock::now when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Fixed offset east of UTC, in seconds; the process's local zone when
  // absent.
  std::optional<long> utc_offset;
};

// New with a chosen clock and zone; same errors as New.
base::Result<std::unique_ptr<Logger>> NewWithClock(std::string_view level, std::string_view format,
                                                   std::shared_ptr<Writer> writer, Clock clock);

// A writer that writes each record to `fd` with write(2), retrying partial
// writes and EINTR and ignoring errors. The descriptor is not owned.
std::shared_ptr<Writer> FdWriter(int fd);

}  // namespace pelorin::logging::detail
