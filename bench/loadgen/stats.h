// What a run measured, per worker thread and merged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::bench::loadgen {

struct Stats {
  std::int64_t completed = 0;  // responses received, whatever their status
  std::int64_t errors = 0;     // connection, TLS or protocol failures
  std::int64_t cut = 0;        // requests in flight when the time limit struck
  std::uint64_t body_bytes = 0;
  std::array<std::int64_t, 1000> status{};
  std::vector<std::uint32_t> latency_us;  // one entry per completed response
  std::string first_error;

  void Complete(int code, std::chrono::steady_clock::duration latency);
  void Fail(const std::string& what);
  void Merge(const Stats& other);
  // Non-2xx responses plus errors plus cut requests.
  std::int64_t Failures() const;
};

// The p-th percentile (0..100) by nearest rank; sorts `values`.
std::uint32_t Percentile(std::vector<std::uint32_t>& values, double p);

// The human-readable report, or with `summary` one key=value line.
std::string Report(Stats& stats, double elapsed_seconds, bool summary);

}  // namespace pelorin::bench::loadgen
