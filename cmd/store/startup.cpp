#include "cmd/store/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/utf8.h"
#include "internal/httpserver/server.h"
#include "internal/logging/logging.h"
#include "internal/mtls/ca.h"
#include "internal/storage/local/local.h"
#include "internal/storenode/public/handler.h"
#include "internal/storenode/server/handler.h"
#include "internal/version/version.h"

namespace pelorin::cmd {

using namespace std::chrono_literals;

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

namespace {

constexpr auto kShutdownGrace = 10s;

// Writes the ERROR record and ends the process at once: no shutdown runs.
[[noreturn]] void fail(logging::Logger& log, std::string_view msg, const base::Error* err = nullptr) {
  if (err) {
    log.Error(msg, {{"err", std::string_view(err->text())}});
  } else {
    log.Error(msg);
  }
  std::_Exit(1);
}

}  // namespace

int Run() {
  // Started with standard input, output or error closed, the node would hand
  // those numbers to sockets and write log records into a client's
  // connection; keep them taken.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
  // A closed standard output or a vanished peer must not kill the node:
  // such writes fail with EPIPE instead, and the record or reply is lost.
  std::signal(SIGPIPE, SIG_IGN);

  // Steps 1-2: the logger. Nothing else is read when it cannot be built.
  const std::string level = envOr("PELORIN_LOG_LEVEL", "info");
  const std::string format = envOr("PELORIN_LOG_FORMAT", "json");
  auto [logger, log_err] = logging::New(level, format);
  if (log_err) {
    std::fprintf(stderr, "%s\n", log_err.text().c_str());
    return 2;
  }
  logging::Logger& log = *logger;

  // Step 3.
  log.Info("starting pelorin-store", {{"version", std::string_view(version::Version())}});

  // Steps 4-8: configuration.
  const std::string addr = envOr("PELORIN_STORE_ADDR", ":9443");
  const std::string root = envOr("PELORIN_STORE_ROOT", "");
  if (root.empty()) fail(log, "PELORIN_STORE_ROOT is required");
  const std::string cert_path = envOr("PELORIN_STORE_CERT", "");
  const std::string key_path = envOr("PELORIN_STORE_KEY", "");
  const std::string ca_path = envOr("PELORIN_STORE_CA", "");
  if (cert_path.empty() || key_path.empty() || ca_path.empty()) {
    fail(log, "PELORIN_STORE_CERT, _KEY, and _CA are required (mTLS)");
  }
  const bool accept_writes = envOr("PELORIN_STORE_ACCEPT_WRITES", "true") != "false";
  const std::string public_addr = envOr("PELORIN_STORE_PUBLIC_ADDR", "");
  const std::string read_pub_path = envOr("PELORIN_STORE_READ_PUB", "");

  // Step 9: storage.
  auto [backend, storage_err] = storage::local::NewLocal(root);
  if (storage_err) fail(log, "storage init", &storage_err);

  // Steps 10-13: TLS material.
  auto [cert_pem, cert_err] = base::ReadFile(cert_path);
  if (cert_err) fail(log, "read server cert", &cert_err);
  auto [key_pem, key_err] = base::ReadFile(key_path);
  if (key_err) fail(log, "read server key", &key_err);
  auto [ca_pem, ca_err] = base::ReadFile(ca_path);
  if (ca_err) fail(log, "read CA cert", &ca_err);
  auto [key_pair, pair_err] = mtls::LoadKeyPair(cert_pem, key_pem);
  if (pair_err) fail(log, "load server keypair", &pair_err);

  // Step 14: the store listener's handler (Root as configured, not resolved).
  httpserver::Handler store_handler =
      storenode::server::Handler(*backend, storenode::server::Options{.Root = root, .AcceptWrites = accept_writes});

  // Step 15.
  const mtls::CAPool pool = mtls::LoadCAPool(ca_pem);

  // Step 17 comes before any thread exists: SIGINT and SIGTERM are blocked in
  // every thread and taken by sigwait below, so a second signal during the
  // shutdown stays pending and has no effect.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Step 16: the store server.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  httpserver::Engine engine(cores);
  httpserver::Server store(engine, httpserver::ServerOptions{
                                       .addr = addr,
                                       .handler = std::move(store_handler),
                                       .read_header_timeout = 15s,
                                   });
  store.UseKeyPair(key_pair);
  store.RequireClientCerts(pool);

  // Step 18: the store listener task. It may end the process on its own.
  std::thread store_task([&] {
    log.Info("pelorin-store listening",
             {{"addr", std::string_view(addr)}, {"root", std::string_view(root)}, {"accept_writes", accept_writes}});
    const base::Error err = store.ListenAndServe();
    if (!base::Is(err, httpserver::ErrServerClosed())) {
      log.Error("store server error", {{"err", std::string_view(err.text())}});
      std::_Exit(1);
    }
  });

  // Step 19: the public read listener, when configured.
  std::unique_ptr<httpserver::Server> pub;
  std::thread pub_task;
  if (!public_addr.empty()) {
    if (read_pub_path.empty()) fail(log, "PELORIN_STORE_PUBLIC_ADDR set but PELORIN_STORE_READ_PUB missing");
    auto [pub_text, pub_err] = base::ReadFile(read_pub_path);
    if (pub_err) fail(log, "read read-token pub", &pub_err);
    httpserver::Handler pub_handler =
        storenode::pub::PublicReadHandler(*backend, std::string(base::TrimSpace(pub_text)));
    pub = std::make_unique<httpserver::Server>(engine, httpserver::ServerOptions{
                                                           .addr = public_addr,
                                                           .handler = std::move(pub_handler),
                                                           .read_header_timeout = 10s,
                                                           .read_timeout = 30s,
                                                           .idle_timeout = 120s,
                                                       });
    pub->UseCertFiles(cert_path, key_path);
    log.Info("store public read listener", {{"addr", std::string_view(public_addr)}});
    pub_task = std::thread([&log, server = pub.get()] {
      const base::Error err = server->ListenAndServe();
      if (!base::Is(err, httpserver::ErrServerClosed())) {
        log.Error("store public server error", {{"err", std::string_view(err.text())}});
      }
    });
  }

  // Step 20: wait for the first signal, then shut down with one deadline.
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  log.Info("pelorin-store shutting down");
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  store.Shutdown(deadline);
  if (pub) pub->Shutdown(deadline);

  // Requests still running past the deadline are cut off by the exit.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace pelorin::cmd
