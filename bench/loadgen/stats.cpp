/*
 * Accumulates per-worker results and turns the merged result into a report. Workers record
 * responses with Complete and transport failures with Fail, main combines them with Merge, and
 * Report derives totals, rates and latency percentiles. Report sorts the latency vector in place
 * through Percentile, which is why it takes Stats by non-const reference and why the maximum can
 * be read from the back.
 */
#include "bench/loadgen/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pelorin::bench::loadgen {

void Stats::Complete(int code, std::chrono::steady_clock::duration latency) {
  ++completed;
  // Codes outside 0..999 still count as completed but land in no bucket, so Failures counts them
  // as failures.
  if (code >= 0 && code < static_cast<int>(status.size())) ++status[code];
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
  // Stored in whole microseconds, clamped to 0..UINT32_MAX, about 71 minutes.
  latency_us.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, UINT32_MAX)));
}

void Stats::Fail(const std::string& what) {
  ++errors;
  // Only the first message is kept; later failures just add to the count.
  if (first_error.empty()) first_error = what;
}

void Stats::Merge(const Stats& o) {
  completed += o.completed;
  errors += o.errors;
  cut += o.cut;
  body_bytes += o.body_bytes;
  for (std::size_t i = 0; i < status.size(); ++i) status[i] += o.status[i];
  latency_us.insert(latency_us.end(), o.latency_us.begin(), o.latency_us.end());
  // Another worker's first error is taken only when none is recorded yet, so merging in worker
  // order keeps the earliest worker's message.
  if (first_error.empty()) first_error = o.first_error;
}

std::int64_t Stats::Failures() const {
  std::int64_t ok = 0;
  // Only 200..299 counts as success. For example, 10 completed with 8 in 2xx, 1 error and 2 cut
  // give 2 + 1 + 2 = 5 failures.
  for (int c = 200; c < 300; ++c) ok += status[c];
  return completed - ok + errors + cut;
}

std::uint32_t Percentile(std::vector<std::uint32_t>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The nearest rank is ceil(p/100 * n), counted from 1. With n = 10, p50 gives rank 5 (index 4)
  // and p99 gives rank 10 (index 9). p = 0 maps to index 0, and min guards against p above 100.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  const std::size_t i = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return values[std::min(i, values.size() - 1)];
}

std::string Report(Stats& s, double elapsed, bool summary) {
  const std::int64_t total = s.completed + s.errors + s.cut;
  // A zero or negative elapsed time is replaced by 1 ns so the rates never divide by zero.
  const double secs = elapsed > 0 ? elapsed : 1e-9;
  const double rps = static_cast<double>(s.completed) / secs;
  const double mbps = static_cast<double>(s.body_bytes) / 1e6 / secs;
  const double p50 = Percentile(s.latency_us, 50) / 1000.0;
  const double p99 = Percentile(s.latency_us, 99) / 1000.0;
  // Valid because the Percentile calls above have just sorted the vector.
  const double max = s.latency_us.empty() ? 0 : s.latency_us.back() / 1000.0;
  std::string codes;
  // Builds a string such as "200=7 404=1", or "200:7,404:1" for the summary, and "-" when no code
  // was seen.
  for (std::size_t c = 0; c < s.status.size(); ++c) {
    if (s.status[c] == 0) continue;
    if (!codes.empty()) codes += summary ? "," : " ";
    codes += std::to_string(c) + (summary ? ":" : "=") + std::to_string(s.status[c]);
  }
  if (codes.empty()) codes = "-";
  // snprintf truncates anything past 1024 bytes.
  char buf[1024];
  if (summary) {
    std::snprintf(buf, sizeof buf,
                  "requests=%lld completed=%lld failures=%lld errors=%lld cut=%lld statuses=%s elapsed_s=%.3f "
                  "req_s=%.1f mb_s=%.2f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
                  static_cast<long long>(total), static_cast<long long>(s.completed),
                  static_cast<long long>(s.Failures()), static_cast<long long>(s.errors),
                  static_cast<long long>(s.cut), codes.c_str(), elapsed, rps, mbps, p50, p99, max);
    return buf;
  }
  std::snprintf(buf, sizeof buf,
                "requests:     %lld total, %lld completed, %lld failed (%lld errors, %lld cut by the time limit)\n"
                "status codes: %s\n"
                "elapsed:      %.3f s\n"
                "throughput:   %.1f req/s, %.2f MB/s of body bytes\n"
                "latency:      p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                static_cast<long long>(total), static_cast<long long>(s.completed),
                static_cast<long long>(s.Failures()), static_cast<long long>(s.errors),
                static_cast<long long>(s.cut), codes.c_str(), elapsed, rps, mbps, p50, p99, max);
  std::string out = buf;
  // Only the full report carries the first error; for the summary, main prints it to stderr.
  if (!s.first_error.empty()) out += "first error:  " + s.first_error + "\n";
  return out;
}

}  // namespace pelorin::bench::loadgen
