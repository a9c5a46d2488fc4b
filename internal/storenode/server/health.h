// The health report of the store listener.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/storenode/server/handler.h"
#include "internal/storenode/server/reply.h"

namespace pelorin::storenode::server {

struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  double percent = 0;
};

// The usage figures from statfs counts, in wrapping unsigned 64-bit
// arithmetic; the percentage is used / (used + free) * 100, 0 when that
// denominator is 0.
DiskUsage usageFrom(std::uint64_t bsize, std::uint64_t blocks, std::uint64_t bfree, std::uint64_t bavail);

// The usage of the file system holding `path` (statfs). On error all
// figures are zero. The context is not consulted: the call is not cancelled.
base::Result<DiskUsage> diskUsage(const base::RequestContext& ctx, const std::string& path);

// The report: accept_writes, ok, version, and the four disk members when
// Root is set and its usage query succeeds.
JSONObject healthReport(const base::RequestContext& ctx, const Options& opts);

}  // namespace pelorin::storenode::server
