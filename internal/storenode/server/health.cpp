/*
 * Builds the health report for the health route: fixed members from the Options and the build
 * version, plus disk figures when Root is set. diskUsage makes the statfs call and hands the raw
 * counts to usageFrom. usageFrom does all the arithmetic, which lets tests check it without a file
 * system. A failed query only drops the disk members and never changes ok.
 */
#include "internal/storenode/server/health.h"

#include <sys/statfs.h>

#include <cerrno>

#include "internal/version/version.h"

namespace pelorin::storenode::server {

// free counts only blocks available to unprivileged users. Reserved blocks (bfree minus bavail)
// therefore appear in neither free nor the denominator: with blocks 100, bfree 30 and bavail 25,
// the percent is 70/95*100.
DiskUsage usageFrom(std::uint64_t bsize, std::uint64_t blocks, std::uint64_t bfree, std::uint64_t bavail) {
  DiskUsage u;
  u.total = blocks * bsize;
  u.free = bavail * bsize;
  u.used = (blocks - bfree) * bsize;
  const std::uint64_t denominator = (bavail + (blocks - bfree)) * bsize;
  u.percent = denominator == 0 ? 0.0 : static_cast<double>(u.used) / static_cast<double>(denominator) * 100;
  return u;
}

base::Result<DiskUsage> diskUsage(const base::RequestContext&, const std::string& path) {
  // statfs reads a C string, which would stop at an embedded NUL and name a different path. Such a
  // path is refused with EINVAL before the call.
  if (path.find('\0') != std::string::npos) return {{}, base::SysError("statfs", path, EINVAL)};
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return {{}, base::SysError("statfs", path, errno)};
  return {usageFrom(static_cast<std::uint64_t>(st.f_bsize), static_cast<std::uint64_t>(st.f_blocks),
                    static_cast<std::uint64_t>(st.f_bfree), static_cast<std::uint64_t>(st.f_bavail)),
          {}};
}

// ok is always true. Disk trouble is not reported as an error; it only leaves out the disk
// members.
JSONObject healthReport(const base::RequestContext& ctx, const Options& opts) {
  JSONObject report{
      {"ok", true},
      {"accept_writes", opts.AcceptWrites},
      {"version", version::Version()},
  };
  if (!opts.Root.empty()) {
    auto [usage, err] = diskUsage(ctx, opts.Root);
    if (!err) {
      report.emplace("disk_total", usage.total);
      report.emplace("disk_used", usage.used);
      report.emplace("disk_free", usage.free);
      report.emplace("disk_percent", usage.percent);
    }
  }
  return report;
}

}  // namespace pelorin::storenode::server
