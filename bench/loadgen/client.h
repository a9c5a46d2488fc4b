// The load generator's run: a shared request budget and deadline, one
// event loop per worker thread, and the HTTP/1.1 and HTTP/2 connection
// loops that spend the budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bench/loadgen/options.h"
#include "bench/loadgen/stats.h"
#include "internal/base/error.h"

namespace pelorin::bench::loadgen {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// A TLS 1.3 client context with the client certificate and key, the CA
// file that must vouch for the server, and ALPN offering only `proto`.
base::Result<std::unique_ptr<asio::ssl::context>> NewTlsContext(const Options& opts);

// What every worker thread shares; read-only apart from the budget.
struct Shared {
  const Options& opts;
  asio::ssl::context& tls;
  asio::ip::tcp::endpoint endpoint;
  Clock::time_point deadline;
  std::string body;  // the PUT body
  std::atomic<std::int64_t> remaining;
  std::atomic<std::int64_t> next_path{0};

  // The path of the next request: the URL's, or with --unique-paths that
  // path followed by "-N".
  std::string NextPath() {
    if (!opts.unique_paths) return opts.target.path;
    return opts.target.path + "-" + std::to_string(next_path.fetch_add(1, std::memory_order_relaxed));
  }

  Shared(const Options& o, asio::ssl::context& t, asio::ip::tcp::endpoint ep, Clock::time_point d)
      : opts(o), tls(t), endpoint(ep), deadline(d), body(o.body_size, 'x'), remaining(o.requests) {}
};

// One event loop and the connections it drives.
class Worker {
 public:
  Worker(Shared& shared, int connections) : shared_(shared), connections_(connections) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs the connections until the budget is spent or the deadline passes;
  // at the deadline every connection is closed, whatever it is doing.
  void Run();

  Stats& stats() { return stats_; }
  Shared& shared() { return shared_; }
  asio::io_context& io() { return io_; }
  bool stopped() const { return stopped_; }

  // Takes one request from the shared budget; false when none is left or
  // the time is up.
  bool Claim();
  // True while there may be requests to send.
  bool HasWork() const;
  // Counts a request that did not complete: cut when the time limit ended
  // it, an error otherwise.
  void Lost(const std::string& what);

  // Connects, completes the TLS handshake and checks the ALPN choice.
  asio::awaitable<base::Error> Open(TlsStream& stream);

  // Keeps `stream` known to the deadline timer while alive.
  class Registration {
   public:
    Registration(Worker& w, TlsStream& s) : w_(w), s_(&s) { w_.open_.insert(s_); }
    ~Registration() { w_.open_.erase(s_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Worker& w_;
    TlsStream* s_;
  };

 private:
  asio::awaitable<void> connection();
  asio::awaitable<void> h1Connection();
  asio::awaitable<void> h2Connection();

  Shared& shared_;
  int connections_;
  asio::io_context io_{1};
  Stats stats_;
  bool stopped_ = false;
  int running_ = 0;
  std::set<TlsStream*> open_;
};

}  // namespace pelorin::bench::loadgen
