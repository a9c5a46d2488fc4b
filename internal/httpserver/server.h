// The node's HTTPS server: TLS 1.3 listeners serving HTTP/2 and HTTP/1.1 to
// a Handler, on a pool of event loops (one per core), one coroutine per
// connection and per HTTP/2 stream.
//
// Typical use (the entry point):
//   Engine engine(std::thread::hardware_concurrency());
//   Server store(engine, {.addr = ":9443", .handler = h, .read_header_timeout = 15s});
//   store.UseKeyPair(kp); store.RequireClientCerts(pool);
//   std::thread t([&] { base::Error e = store.ListenAndServe(); ... });
//   ... store.Shutdown(deadline);
//
// Thread-safety: ListenAndServe runs on a thread of the caller's; Shutdown
// may be called from any other thread while it runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/httpserver/handler.h"
#include "internal/mtls/ca.h"

namespace pelorin::httpserver {

// The event loops. Threads start in the constructor; Stop() (or the
// destructor) stops the loops and joins the threads.
class Engine {
 public:
  explicit Engine(unsigned threads);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();
  void Stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  // host:port; an empty host means every local address (":9443").
  std::string addr;
  Handler handler;
  // Zero means no limit. The handshake time-out is the smallest one set.
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
};

// "http: Server closed": what ListenAndServe returns after Shutdown.
const base::Error& ErrServerClosed();

class Server {
 public:
  Server(Engine& engine, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Present this key pair (from memory).
  void UseKeyPair(const mtls::KeyPair& kp);
  // Load the certificate chain and key from these PEM files when
  // ListenAndServe starts, after the address is bound.
  void UseCertFiles(std::string cert_path, std::string key_path);
  // Require a client certificate that chains to `pool`, is within its
  // validity period and allows TLS client authentication.
  void RequireClientCerts(const mtls::CAPool& pool);

  // Binds the address, builds the TLS context and serves until Shutdown.
  // Returns ErrServerClosed() after Shutdown; any other error (address in
  // use or invalid, unusable certificate files, accept failure) otherwise.
  base::Error ListenAndServe();

  // Graceful shutdown: closes the listener, closes idle connections, tells
  // HTTP/2 connections to take no new streams (GOAWAY), and waits until
  // every connection has finished its current requests, or until
  // `deadline`. Connections still open at the deadline are left to the
  // process's end. Returns once done; later calls return at once.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::httpserver
