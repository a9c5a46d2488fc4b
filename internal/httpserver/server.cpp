/*
 * Runs HTTPS listeners on a pool of single-threaded event loops. Engine owns the loops and hands
 * them out in turn. Server::ListenAndServe binds the address and builds the TLS context, then
 * blocks on a future while acceptLoop accepts on one loop and spawns serveConn for each socket on
 * the next. serveConn peeks at the first bytes to turn away plain HTTP, completes the handshake
 * under a deadline, and hands the stream to the HTTP/2 or HTTP/1.1 session by ALPN. A Registry
 * shared with every task holds the open connections, the acceptor and the closed flag under one
 * mutex. Shutdown and the destructor set the flag and close the acceptor on its own loop; Shutdown
 * then waits for the connections to finish or the deadline.
 */
#include "internal/httpserver/server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/file.h"
#include "internal/httpserver/reply_common.h"
#include "internal/httpserver/session.h"

namespace pelorin::httpserver {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Completions return an error_code tuple instead of throwing, so each failure is checked where it
// happens.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// How long a closing connection waits for the peer's close_notify.
constexpr auto kTlsCloseWait = std::chrono::milliseconds(200);
// Without any time-out set, a client that opened a connection and sent
// fewer than five bytes is given this long to show whether it speaks TLS.
constexpr auto kSniffWait = std::chrono::seconds(10);

constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// "Address already in use" → "address already in use".
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The texts of OpenSSL's error queue, which is emptied.
std::string sslErrors() {
  std::string out;
  // ERR_get_error pops the queue oldest first; when the queue is empty the result is still a
  // readable text.
  while (unsigned long e = ERR_get_error()) {
    const char* r = ERR_reason_error_string(e);
    if (!out.empty()) out += ": ";
    out += r != nullptr ? r : "unknown error";
  }
  return out.empty() ? "unknown error" : out;
}

// One line on standard error, in one write so lines of concurrent
// connections do not mix.
void logHandshakeError(const std::string& remote, const std::string& reason) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " http: TLS handshake error from " + remote + ": " + reason + "\n";
  // The result is dropped: a failed log write has nowhere to be reported.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// The first bytes of a plain HTTP request, as opposed to a TLS record.
bool looksLikeHttp(std::string_view head) {
  // Every entry is exactly five characters, as many as serveConn's peek collects, so only a full
  // five-byte head can match.
  for (std::string_view m : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO", "DELET", "PATCH", "CONNE", "TRACE"}) {
    if (head == m) return true;
  }
  return false;
}

std::chrono::nanoseconds handshakeTimeout(const ServerOptions& o) {
  // Picks the smallest positive time-out, or zero when none is set. For example, read header 5 s,
  // read 0 and write 30 s give 5 s. Zero later means no handshake deadline.
  std::chrono::nanoseconds t{0};
  for (auto d : {o.read_header_timeout, o.read_timeout, o.write_timeout}) {
    if (d.count() > 0 && (t.count() == 0 || d < t)) t = d;
  }
  return t;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static constexpr std::string_view kPrefs[] = {"h2", "http/1.1"};
  // The server's preference decides: the client's list is scanned once per preferred protocol, so
  // h2 wins whenever the client offers it, wherever it sits in the client's list.
  for (std::string_view want : kPrefs) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      // in is a run of length-prefixed names; a length that runs past the end stops the scan for
      // this preference.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // Nothing in common: go on without ALPN, which means HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Engine

struct Engine::Impl {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Each guard keeps its loop's run() from returning while the loop is idle; Stop releases them.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  // Only counts turns for spreading connections; no other data is published through it.
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  bool stopped = false;

  // The loops take new connections in turn.
  asio::io_context& Next() { return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()]; }
};

Engine::Engine(unsigned threads) : impl_(std::make_unique<Impl>()) {
  threads = std::max(threads, 1u);
  for (unsigned i = 0; i < threads; ++i) {
    // One thread per loop: a connection's handlers never run concurrently.
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
  }
  for (auto& ctx : impl_->contexts) {
    impl_->threads.emplace_back([c = ctx.get()] { c->run(); });
  }
}

Engine::~Engine() { Stop(); }

// Repeat calls return at once under mu. stop() makes each run() return without running handlers
// still queued, and join then waits for every loop thread.
void Engine::Stop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->guards.clear();
  for (auto& ctx : impl_->contexts) ctx->stop();
  for (auto& t : impl_->threads) t.join();
}

// ---------------------------------------------------------------------------
// Server

const base::Error& ErrServerClosed() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const base::Error* const kErr = new base::Error(base::Error::New("http: Server closed"));
  return *kErr;
}

namespace {

// The connections of one server; shared with every connection task so it
// outlives the Server if a task does.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::uint64_t next_id = 0;
  // Each serveConn removes its own entry and notifies cv, which Shutdown waits on until the map is
  // empty.
  std::unordered_map<std::uint64_t, std::shared_ptr<detail::ConnControl>> conns;
  // Set by ListenAndServe once it has bound; every close of it is posted to its own executor.
  std::shared_ptr<tcp::acceptor> acceptor;
};

// What every connection of one listener needs; fixed once serving starts.
struct ListenerEnv {
  std::shared_ptr<asio::ssl::context> tls;
  Handler handler;
  ServerOptions options;
  // Zero means the handshake has no deadline.
  std::chrono::nanoseconds handshake_timeout{0};
  std::shared_ptr<Registry> registry;
};

std::string handshakeReason(const boost::system::error_code& ec, const detail::IoDeadline& deadline, SSL* ssl) {
  // The deadline is checked first because a fired deadline cancels the socket, and the error code
  // alone would then only report a cancellation.
  if (deadline.expired()) return "i/o timeout";
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    std::string reason = r != nullptr ? r : ec.message();
    const long verify = SSL_get_verify_result(ssl);
    // A failed client-certificate check adds the verifier's reason to the TLS error text.
    if (verify != X509_V_OK) reason += ": " + std::string(X509_verify_cert_error_string(verify));
    return reason;
  }
  return lowerFirst(ec.message());
}

// Serves one accepted connection: TLS handshake, then HTTP/2 or HTTP/1.1.
asio::awaitable<void> serveConn(std::shared_ptr<const ListenerEnv> env, tcp::socket socket,
                                std::shared_ptr<detail::ConnControl> control, std::uint64_t id) {
  // Runs on every return path of the coroutine, including the early returns, and wakes Shutdown's
  // wait.
  struct Unregister {
    Registry& reg;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard lock(reg.mu);
      reg.conns.erase(id);
      reg.cv.notify_all();
    }
  };
  // Held in an optional so the entry can be removed before the TLS goodbye; Shutdown then stops
  // waiting for a connection that is only closing.
  std::optional<Unregister> unregister(std::in_place, *env->registry, id);

  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const std::string remote = ec ? "unknown" : detail::EndpointText(peer);
  // A failure here is ignored; ec is simply overwritten by later calls.
  socket.set_option(tcp::no_delay(true), ec);

  detail::TlsStream stream(std::move(socket), *env->tls);
  // The deadline works on the TCP socket under TLS, so when it fires it cancels both the plain
  // peek and the TLS reads and writes.
  detail::IoDeadline deadline(stream.next_layer());
  const auto hs_deadline = env->handshake_timeout.count() > 0 ? Clock::now() + env->handshake_timeout
                                                               : Clock::time_point::max();

  // A TLS connection starts with a handshake record (0x16); anything else
  // is looked at as a possible plain HTTP request.
  std::array<char, 5> head{};
  std::size_t have = 0;
  // The sniff wait is the shorter of the handshake deadline and kSniffWait. With no time-outs set,
  // the handshake deadline is max(), which leaves 10 s.
  const auto sniff_until = std::min(hs_deadline, Clock::now() + kSniffWait);
  for (;;) {
    deadline.ArmAt(sniff_until);
    // message_peek leaves the bytes in the socket's buffer, so the TLS handshake still reads them
    // from the start.
    auto [pec, n] = co_await stream.next_layer().async_receive(asio::buffer(head), tcp::socket::message_peek, kTok);
    deadline.Disarm();
    if (pec || n == 0 || deadline.expired()) {
      // A fired deadline is reported as "i/o timeout", a clean close or zero bytes as "EOF", and
      // any other error with its own message.
      logHandshakeError(remote, pec && !deadline.expired() && pec != asio::error::eof ? lowerFirst(pec.message())
                                : deadline.expired()                                 ? "i/o timeout"
                                                                                     : "EOF");
      co_return;
    }
    have = n;
    // The single byte 0x16 is enough to go on; otherwise all five bytes are needed to compare
    // against the HTTP method prefixes.
    if (head[0] == 0x16 || have == head.size()) break;
    // Fewer than five bytes so far: look again shortly.
    asio::steady_timer pause(stream.get_executor(), std::chrono::milliseconds(10));
    co_await pause.async_wait(kTok);
  }
  if (head[0] != 0x16) {
    if (looksLikeHttp(std::string_view(head.data(), have))) {
      // The answer gets at most 5 s, less if the handshake deadline is sooner. The write's result
      // is not checked because the socket is closed either way.
      deadline.ArmAt(std::min(hs_deadline, Clock::now() + std::chrono::seconds(5)));
      co_await asio::async_write(stream.next_layer(), asio::buffer(kPlainHttpAnswer), kTok);
      deadline.Disarm();
      logHandshakeError(remote, "client sent an HTTP request to an HTTPS server");
    } else {
      logHandshakeError(remote, "tls: first record does not look like a TLS handshake");
    }
    stream.next_layer().close(ec);
    co_return;
  }

  deadline.ArmAt(hs_deadline);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTok);
  deadline.Disarm();
  // Either an error or a fired deadline fails the handshake; handshakeReason then reports the
  // deadline first.
  if (hec || deadline.expired()) {
    logHandshakeError(remote, handshakeReason(hec, deadline, stream.native_handle()));
    // Empties this thread's OpenSSL error queue, so leftovers cannot appear in a later
    // connection's reason on the same loop.
    ERR_clear_error();
    stream.next_layer().close(ec);
    co_return;
  }

  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
  // Without a selected protocol, proto stays null and the view is empty, which leads to HTTP/1.1.
  const std::string_view alpn(reinterpret_cast<const char*>(proto), proto != nullptr ? proto_len : 0);

  detail::SessionConfig config;
  // A pointer into env, which stays alive through the coroutine's shared_ptr parameter for as long
  // as the session runs.
  config.handler = &env->handler;
  config.read_header_timeout = env->options.read_header_timeout;
  config.read_timeout = env->options.read_timeout;
  config.write_timeout = env->options.write_timeout;
  config.idle_timeout = env->options.idle_timeout;
  config.remote = remote;

  if (alpn == "h2") {
    co_await detail::ServeHttp2(stream, config, *control);
  } else {
    co_await detail::ServeHttp1(stream, config, *control);
  }

  // The connection is done as far as shutdown is concerned; what follows
  // only says goodbye politely.
  unregister.reset();
  // The peer gets kTlsCloseWait to answer close_notify; if the deadline fires first, it shuts the
  // socket, and that ends the wait.
  deadline.ArmAfter(kTlsCloseWait);
  co_await stream.async_shutdown(kTok);
  deadline.Disarm();
  // Runs whatever the TLS shutdown returned, so the socket is closed in every case.
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  stream.next_layer().close(ec);
}

// Splits "host:port", "[v6]:port" or ":port".
base::Error parseAddr(const std::string& addr, std::string& host, std::uint16_t& port) {
  // The last colon separates the port, so "[::1]:8443" splits into "[::1]" and "8443", and ":8443"
  // gives an empty host. An unbracketed host with another colon is refused.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Error::New("listen tcp: address " + addr + ": missing port in address");
  }
  host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return base::Error::New("listen tcp: address " + addr + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Error::New("listen tcp: address " + addr + ": too many colons in address");
  }
  unsigned long p = 0;
  // At most five digits keeps stoul in range before the 65535 check; for example, "70000" fails,
  // while "08443" passes as 8443.
  bool ok = !port_text.empty() && port_text.size() <= 5 &&
            std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) p = std::stoul(port_text);
  if (!ok || p > 65535) return base::Error::New("listen tcp: address " + addr + ": invalid port");
  port = static_cast<std::uint16_t>(p);
  return base::Error();
}

base::Result<std::shared_ptr<tcp::acceptor>> listenTcp(asio::io_context& ctx, const std::string& addr) {
  std::string host;
  std::uint16_t port = 0;
  if (auto e = parseAddr(addr, host, port)) return {nullptr, e};
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return base::Result<std::shared_ptr<tcp::acceptor>>{
        nullptr, base::Error::New("listen tcp " + addr + ": " + std::string(op) + ": " + lowerFirst(ec.message()))};
  };

  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (host.empty()) {
    // Every local address: one dual-stack IPv6 socket where the system has
    // IPv6, IPv4 otherwise.
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), port), tcp::endpoint(asio::ip::address_v4::any(), port)};
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    candidates = {tcp::endpoint(ip, port)};
  } else {
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
      return {nullptr, base::Error::New("listen tcp: lookup " + host + ": no such host")};
    }
    // IPv4 results are queued before IPv6 and only the first is kept, so a name with both kinds of
    // address binds its IPv4 one.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
    candidates.resize(1);
  }

  auto acceptor = std::make_shared<tcp::acceptor>(ctx);
  // Only the wildcard case has two candidates. The loop moves on only when open fails and returns
  // with the first socket it opens; a bind or listen error ends it.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    acceptor->open(ep.protocol(), ec);
    if (ec) {
      if (i + 1 < candidates.size()) continue;  // no IPv6 here: try IPv4
      return fail("socket", ec);
    }
    // Dual-stack is turned on only for the wildcard address, so that one IPv6 socket also accepts
    // IPv4; a failure to set it is ignored.
    if (ep.address().is_v6() && host.empty()) acceptor->set_option(asio::ip::v6_only(false), ec);
    // Lets a restarted server bind its port while connections from an earlier process still linger
    // in TIME_WAIT.
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor->bind(ep, ec);
    if (ec) return fail("bind", ec);
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    return {acceptor, {}};
  }
  return fail("socket", asio::error::address_family_not_supported);
}

base::Result<std::shared_ptr<asio::ssl::context>> buildTls(const mtls::KeyPair& kp,
                                                           const std::optional<mtls::CAPool>& client_cas) {
  using R = base::Result<std::shared_ptr<asio::ssl::context>>;
  // Clears older errors, so fail() reports only what this context's setup adds.
  ERR_clear_error();
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  auto fail = [](std::string what) { return R{nullptr, base::Error::New("tls: " + what + ": " + sslErrors())}; };

  // Only TLS 1.3 is accepted; clients limited to older versions fail the handshake.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) return fail("minimum version");
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);

  if (kp.chain.empty() || !kp.key) return R{nullptr, base::Error::New("tls: no certificate")};
  if (SSL_CTX_use_certificate(ctx, kp.chain.front().get()) != 1) return fail("certificate");
  // The first certificate is the leaf; the rest are sent after it in the order given.
  for (std::size_t i = 1; i < kp.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, kp.chain[i].get()) != 1) return fail("certificate chain");
  }
  if (SSL_CTX_use_PrivateKey(ctx, kp.key.get()) != 1) return fail("private key");
  // Checks that the private key belongs to the leaf certificate.
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("private key");

  static constexpr unsigned char kSessionContext[] = "pelorin-store";
  // OpenSSL refuses to resume sessions under peer verification unless a session id context is set.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  if (client_cas) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return fail("client CA store");
    for (const auto& cert : client_cas->certs) {
      // A certificate listed twice is no error.
      (void)X509_STORE_add_cert(store, cert.get());
    }
    // Clears whatever errors the adds left, e.g. for a duplicate certificate, so later failures
    // report only their own.
    ERR_clear_error();
    // Every certificate of the pool is a trust anchor, also one that is not
    // self-signed (an intermediate CA given as the pool).
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(ctx, store);  // the context owns the store now
    // With FAIL_IF_NO_PEER_CERT, a client that sends no certificate fails the handshake instead of
    // connecting without one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Certificates whose key usage forbids TLS client authentication (a
    // server-only certificate) are refused.
    if (SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT) != 1) return fail("client purpose");
  } else {
    // No client certificate is requested.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return R{std::move(tls), {}};
}

// Errors that may clear on their own, such as running out of descriptors or memory, or a
// connection aborted before accept. The loop pauses and retries on these instead of returning.
bool transientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::try_again ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

asio::awaitable<base::Error> acceptLoop(std::shared_ptr<const ListenerEnv> env, std::shared_ptr<tcp::acceptor> acceptor,
                                        Engine* engine) {
  boost::system::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  auto backoff = std::chrono::milliseconds(5);
  Registry& reg = *env->registry;
  for (;;) {
    // Each accepted socket is bound to the next loop in turn, so connections spread over the
    // engine's threads while the acceptor stays on its own loop.
    asio::any_io_executor conn_ex = engine->impl().Next().get_executor();
    auto [aec, socket] = co_await acceptor->async_accept(conn_ex, kTok);
    if (aec) {
      {
        std::lock_guard lock(reg.mu);
        // Once the registry is closed, the acceptor was closed deliberately, so any accept error
        // becomes ErrServerClosed.
        if (reg.closed) co_return ErrServerClosed();
      }
      if (transientAcceptError(aec)) {
        asio::steady_timer pause(acceptor->get_executor(), backoff);
        co_await pause.async_wait(kTok);
        // The pause doubles on each transient error in a row (5, 10, 20 ... ms), caps at 1000 ms,
        // and returns to 5 ms after the next successful accept.
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      co_return base::Error::New("accept tcp " + detail::EndpointText(local) + ": " + lowerFirst(aec.message()));
    }
    backoff = std::chrono::milliseconds(5);
    auto control = std::make_shared<detail::ConnControl>(conn_ex);
    std::uint64_t id;
    {
      std::lock_guard lock(reg.mu);
      // A connection accepted after closing began would be missing from Shutdown's snapshot, so it
      // is closed here instead of served.
      if (reg.closed) {
        socket.close(ec);
        continue;
      }
      id = reg.next_id++;
      reg.conns.emplace(id, control);
    }
    // The task runs on the connection's own loop; exceptions it throws are dropped by this
    // handler.
    asio::co_spawn(conn_ex, serveConn(env, std::move(socket), control, id), [](std::exception_ptr) {
      // A failing connection task only ends that connection.
    });
  }
}

}  // namespace

struct Server::Impl {
  Impl(Engine& e, ServerOptions o) : engine(e), options(std::move(o)), registry(std::make_shared<Registry>()) {}

  Engine& engine;
  ServerOptions options;
  std::optional<mtls::KeyPair> key_pair;
  std::string cert_path, key_path;
  bool use_files = false;
  std::optional<mtls::CAPool> client_cas;
  std::shared_ptr<Registry> registry;
  // Makes Shutdown run only once; read and written only under registry->mu.
  bool shutdown_called = false;  // guarded by registry->mu
};

Server::Server(Engine& engine, ServerOptions options) : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

// Only stops accepting; open connections keep running and keep the Registry alive through their
// shared_ptr.
Server::~Server() {
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lock(impl_->registry->mu);
    impl_->registry->closed = true;
    acceptor = impl_->registry->acceptor;
  }
  if (acceptor) {
    // Closing is posted to the acceptor's loop so it does not run concurrently with a pending
    // async_accept driven on that loop's thread.
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ec;
      acceptor->close(ec);
    });
  }
}

void Server::UseKeyPair(const mtls::KeyPair& kp) {
  // UseKeyPair and UseCertFiles replace each other; the later call decides which source
  // ListenAndServe uses.
  impl_->key_pair = kp;
  impl_->use_files = false;
}

void Server::UseCertFiles(std::string cert_path, std::string key_path) {
  impl_->cert_path = std::move(cert_path);
  impl_->key_path = std::move(key_path);
  impl_->use_files = true;
}

void Server::RequireClientCerts(const mtls::CAPool& pool) { impl_->client_cas = pool; }

base::Error Server::ListenAndServe() {
  Registry& reg = *impl_->registry;
  {
    std::lock_guard lock(reg.mu);
    // Checked before binding, so a server that was already shut down does not open a socket.
    if (reg.closed) return ErrServerClosed();
  }
  // The acceptor takes its loop from the same round robin as connections.
  auto& ctx = impl_->engine.impl().Next();
  auto [acceptor, lerr] = listenTcp(ctx, impl_->options.addr);
  if (lerr) return lerr;

  mtls::KeyPair kp;
  if (impl_->use_files) {
    // The files are read at each ListenAndServe call, not when UseCertFiles is called.
    auto [cert, cerr] = base::ReadFile(impl_->cert_path);
    if (cerr) return cerr;
    auto [key, kerr] = base::ReadFile(impl_->key_path);
    if (kerr) return kerr;
    auto [pair, perr] = mtls::LoadKeyPair(cert, key);
    if (perr) return perr;
    kp = std::move(pair);
  } else if (impl_->key_pair) {
    kp = *impl_->key_pair;
  } else {
    return base::Error::New("http: no server certificate configured");
  }
  auto [tls, terr] = buildTls(kp, impl_->client_cas);
  if (terr) return terr;

  auto env = std::make_shared<ListenerEnv>();
  env->tls = std::move(tls);
  env->handler = impl_->options.handler;
  env->options = impl_->options;
  // The handshake deadline is derived once here from the options.
  env->handshake_timeout = handshakeTimeout(impl_->options);
  env->registry = impl_->registry;

  {
    std::lock_guard lock(reg.mu);
    // Checked again because Shutdown may have run during binding and loading; recording the
    // acceptor under the lock lets any later Shutdown find and close it.
    if (reg.closed) return ErrServerClosed();
    reg.acceptor = acceptor;
  }

  std::promise<base::Error> done;
  auto result = done.get_future();
  // The accept loop runs on the acceptor's loop, and its completion handler fulfils the promise
  // with the loop's error or a generic failure.
  asio::co_spawn(acceptor->get_executor(), acceptLoop(env, acceptor, &impl_->engine),
                 [p = std::move(done)](std::exception_ptr ex, base::Error err) mutable {
                   if (ex) err = base::Error::New("http: accept loop failed");
                   p.set_value(std::move(err));
                 });
  base::Error err;
  try {
    // Blocks the calling thread until the accept loop returns. If the handler holding the promise
    // is destroyed without running, get throws future_error.
    err = result.get();
  } catch (const std::future_error&) {
    err = base::Error::New("http: event loops stopped");
  }
  boost::system::error_code ec;
  // Closes the acceptor on its own loop whichever way the accept loop ended.
  asio::post(acceptor->get_executor(), [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  (void)ec;
  return err;
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Registry& reg = *impl_->registry;
  std::vector<std::shared_ptr<detail::ConnControl>> conns;
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lock(reg.mu);
    // A second call returns at once, without waiting for connections.
    if (impl_->shutdown_called) return;
    impl_->shutdown_called = true;
    reg.closed = true;
    acceptor = reg.acceptor;
    // Copies the controls, so RequestShutdown runs after the mutex is released.
    for (const auto& [id, c] : reg.conns) conns.push_back(c);
  }
  if (acceptor) {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ec;
      acceptor->close(ec);
    });
  }
  for (const auto& c : conns) c->RequestShutdown();
  std::unique_lock lock(reg.mu);
  // Returns once every registered connection has unregistered or the deadline passes; connections
  // still open at the deadline are left running.
  reg.cv.wait_until(lock, deadline, [&] { return reg.conns.empty(); });
}

}  // namespace pelorin::httpserver
