// pelorin-loadgen: a bounded load generator for HTTPS listeners that require
// a client certificate (mutual TLS), over HTTP/1.1 or HTTP/2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "bench/loadgen/client.h"
#include "bench/loadgen/options.h"
#include "bench/loadgen/stats.h"

namespace {

using namespace pelorin::bench::loadgen;
using namespace std::chrono_literals;

// Extra time the workers get after the limit before the process gives up
// on them.
constexpr auto kStopGrace = 5s;

// Builds the TLS context, resolves the target once, splits the connections over worker threads,
// waits with a hard bound, then merges the per-worker stats into the report. Returns 2 on a setup
// failure, otherwise 0 only when Failures is zero.
int run(const Options& opts) {
  auto [tls, tls_err] = NewTlsContext(opts);
  if (tls_err) {
    std::fprintf(stderr, "%s\n", tls_err.text().c_str());
    return 2;
  }
  asio::io_context resolve_io;
  asio::ip::tcp::resolver resolver(resolve_io);
  boost::system::error_code ec;
  // Only the first resolved endpoint is used, and every connection shares it.
  const auto results = resolver.resolve(opts.target.host, opts.target.port, ec);
  if (ec || results.empty()) {
    std::fprintf(stderr, "loadgen: resolve %s: %s\n", opts.target.host.c_str(), ec.message().c_str());
    return 2;
  }

  // Converts fractional seconds to the clock's own ticks; for example, 2.5 becomes 2500 ms worth
  // of ticks.
  const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts.duration_limit));
  const auto start = Clock::now();
  Shared shared(opts, *tls, results.begin()->endpoint(), start + limit);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < opts.threads; ++t) {
    // The first connections % threads workers take one extra connection: 10 connections over 4
    // threads gives 3, 3, 2, 2. ParseOptions caps threads at connections, so no worker gets zero.
    const int conns = opts.connections / opts.threads + (t < opts.connections % opts.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(shared, conns));
  }

  // Each thread decrements this once after Run returns, which lets the main loop poll with a
  // timeout instead of blocking in join.
  std::atomic<int> running{opts.threads};
  std::vector<std::thread> threads;
  for (auto& w : workers) {
    threads.emplace_back([&running, worker = w.get()] {
      worker->Run();
      running.fetch_sub(1);
    });
  }
  // A hard bound even if a worker fails to stop at its deadline.
  while (running.load() > 0) {
    // After the deadline plus grace the process exits at once without joining threads. stdout is
    // flushed first because _Exit skips stdio flushing.
    if (Clock::now() > shared.deadline + kStopGrace) {
      std::fprintf(stderr, "loadgen: workers did not stop at the time limit\n");
      std::fflush(stdout);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(2ms);
  }
  // Elapsed time is taken when the last worker has finished Run, before join, so thread teardown
  // is not counted.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : threads) t.join();

  Stats total;
  for (auto& w : workers) total.Merge(w->stats());
  std::fputs(Report(total, elapsed, opts.summary).c_str(), stdout);
  if (opts.summary && !total.first_error.empty()) std::fprintf(stderr, "first error: %s\n", total.first_error.c_str());
  return total.Failures() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto [opts, err] = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (err) {
    std::fputs(err.text().c_str(), stderr);
    if (err.text().back() != '\n') std::fputs("\n", stderr);
    // ParseOptions returns the usage text as the error for --help, so a match means help was asked
    // for and the exit status is 0.
    return err.text() == Usage() ? 0 : 2;
  }
  return run(opts);
}
