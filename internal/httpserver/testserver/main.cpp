// A small HTTPS server over the httpserver library, for end-to-end tests of
// the HTTP layer. Flags (all --name=value):
//   --addr=HOST:PORT --cert=PEM --key=PEM   server certificate (read at start)
//   --cert-files                            load cert and key at listen time
//   --ca=PEM                                require client certificates from this CA
//   --read-header-timeout-ms --read-timeout-ms --write-timeout-ms --idle-timeout-ms
//   --shutdown-ms                           graceful shutdown deadline (default 10000)
// SIGTERM or SIGINT shuts the server down gracefully; then "shutdown done"
// is printed and the exit status is 0. A serving error is printed as
// "server error: TEXT" and exits with 1.
//
// Routes:
//   /bytes/N?kind=text|binary&chunk=K&ct=TYPE&ce=ENC  N bytes in writes of K
//   /echo              the request body back
//   /discard?pace_ms=X reads the body (sleeping X ms after each piece), replies its length
//   /slow?ms=N         replies "done" after N ms
//   /status/N?conn=V   status N with the body "body" (and "Connection: V")
//   /abort?n=N         N bytes, then Abort
//   /reset             writes, resets, then 201 "after"
//   /info              the request as the handler sees it
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/httpserver/server.h"
#include "internal/mtls/ca.h"

namespace {

namespace asio = boost::asio;
using pelorin::httpserver::ReplyWriter;
using pelorin::httpserver::Request;

std::int64_t toInt(std::string_view s, std::int64_t fallback = 0) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : fallback;
}

std::string queryValue(const Request& req, std::string_view name) {
  std::string_view q = req.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

asio::awaitable<void> sleepMs(std::int64_t ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> handle(Request& req, ReplyWriter& w) {
  const std::string& path = req.path;
  if (path.rfind("/bytes/", 0) == 0) {
    const std::int64_t n = toInt(path.substr(7));
    const std::string kind = queryValue(req, "kind");
    const std::int64_t chunk = std::max<std::int64_t>(1, toInt(queryValue(req, "chunk"), 1024));
    if (auto ct = queryValue(req, "ct"); !ct.empty()) w.Header().Set("Content-Type", ct);
    if (auto ce = queryValue(req, "ce"); !ce.empty()) w.Header().Set("Content-Encoding", ce);
    std::string buf;
    for (std::int64_t off = 0; off < n;) {
      buf.clear();
      for (std::int64_t i = off; i < n && i < off + chunk; ++i) {
        buf.push_back(kind == "binary" ? static_cast<char>(i % 256) : static_cast<char>('a' + i % 26));
      }
      if (co_await w.Write(buf)) co_return;
      off += static_cast<std::int64_t>(buf.size());
    }
    co_return;
  }
  if (path == "/echo" || path == "/discard") {
    const bool echo = path == "/echo";
    const std::int64_t pace = toInt(queryValue(req, "pace_ms"));
    std::int64_t total = 0;
    std::byte buf[64 * 1024];
    for (;;) {
      auto [n, err] = co_await req.body->Read(buf);
      if (err) {
        w.WriteHeader(400);
        co_await w.Write("read error: " + err.text() + "\n");
        co_return;
      }
      if (n == 0) break;
      total += static_cast<std::int64_t>(n);
      if (echo && co_await w.Write(std::span<const std::byte>(buf, n))) co_return;
      if (pace > 0) co_await sleepMs(pace);
    }
    if (!echo) {
      w.Header().Set("X-Content-Length", std::to_string(req.content_length));
      co_await w.Write(std::to_string(total) + "\n");
    }
    co_return;
  }
  if (path == "/slow") {
    co_await sleepMs(toInt(queryValue(req, "ms")));
    co_await w.Write("done\n");
    co_return;
  }
  if (path.rfind("/status/", 0) == 0) {
    if (auto c = queryValue(req, "conn"); !c.empty()) w.Header().Set("Connection", c);
    w.WriteHeader(static_cast<int>(toInt(path.substr(8), 500)));
    co_await w.Write("body");
    co_return;
  }
  if (path == "/abort") {
    co_await w.Write(std::string(static_cast<std::size_t>(toInt(queryValue(req, "n"))), 'x'));
    w.Abort();
    co_return;
  }
  if (path == "/reset") {
    w.Header().Set("X-Before", "1");
    co_await w.Write("before");
    w.Reset();
    w.WriteHeader(201);
    co_await w.Write("after");
    co_return;
  }
  if (path == "/info") {
    std::ostringstream out;
    out << "method=" << req.method << "\ntarget=" << req.target << "\npath=" << req.path << "\nquery=" << req.query
        << "\nhas_query=" << req.has_query << "\ncontent_length=" << req.content_length << "\nproto=" << req.proto_major
        << "." << req.proto_minor << "\n";
    w.Header().Set("Content-Type", "text/plain");
    co_await w.Write(out.str());
    co_return;
  }
  w.WriteHeader(404);
  co_await w.Write("not found\n");
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    auto eq = a.find('=');
    flags[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "" : a.substr(eq + 1);
  }
  auto ms = [&](const char* name, std::int64_t fallback = 0) {
    return std::chrono::milliseconds(flags.count(name) ? toInt(flags[name], fallback) : fallback);
  };

  // The signals are taken by sigwait below, not by the event-loop threads.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  pelorin::httpserver::Engine engine(2);
  pelorin::httpserver::ServerOptions opts;
  opts.addr = flags.count("addr") ? flags["addr"] : "127.0.0.1:0";
  opts.handler = handle;
  opts.read_header_timeout = ms("read-header-timeout-ms");
  opts.read_timeout = ms("read-timeout-ms");
  opts.write_timeout = ms("write-timeout-ms");
  opts.idle_timeout = ms("idle-timeout-ms");
  pelorin::httpserver::Server server(engine, opts);

  if (flags.count("cert-files")) {
    server.UseCertFiles(flags["cert"], flags["key"]);
  } else {
    auto [kp, err] = pelorin::mtls::LoadKeyPair(readAll(flags["cert"]), readAll(flags["key"]));
    if (err) {
      std::printf("key pair error: %s\n", err.text().c_str());
      return 1;
    }
    server.UseKeyPair(kp);
  }
  if (flags.count("ca")) server.RequireClientCerts(pelorin::mtls::LoadCAPool(readAll(flags["ca"])));

  pelorin::base::Error serve_err;
  std::thread serving([&] {
    serve_err = server.ListenAndServe();
    if (!Is(serve_err, pelorin::httpserver::ErrServerClosed())) {
      std::printf("server error: %s\n", serve_err.text().c_str());
      std::fflush(stdout);
      std::_Exit(1);
    }
  });
  std::printf("serving %s\n", opts.addr.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  std::printf("shutting down\n");
  std::fflush(stdout);
  server.Shutdown(std::chrono::steady_clock::now() + ms("shutdown-ms", 10000));
  serving.join();
  std::printf("shutdown done: %s\n", serve_err.text().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}
