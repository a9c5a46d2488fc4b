/*
 * Builds the TLS client context and runs one worker's event loop. Run arms a deadline timer,
 * spawns the configured number of connection coroutines on the worker's io_context and blocks in
 * io_.run() until they have all ended. Each coroutine picks the HTTP/1.1 or HTTP/2 loop from the
 * options; both loops call Open to connect and handshake, and spend the shared request budget
 * through Claim and HasWork. The timer's handler closes every socket in open_, which the loops
 * fill through Registration. It also sets stopped_, so Lost counts the interrupted requests as cut
 * rather than as errors.
 */
#include "bench/loadgen/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelorin::bench::loadgen {

namespace {

// Completion token that makes each co_await return its error_code (and byte count) as a tuple
// instead of throwing.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Takes the oldest queued OpenSSL error and formats it, then clears the whole queue so a later
// failure does not report a stale entry.
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

base::Result<std::unique_ptr<asio::ssl::context>> NewTlsContext(const Options& opts) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  // Handshakes below TLS 1.3 are refused.
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(native, opts.cert.c_str()) != 1) {
    return {{}, base::Error::New("loadgen: client certificate " + opts.cert + ": " + opensslError())};
  }
  if (SSL_CTX_use_PrivateKey_file(native, opts.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return {{}, base::Error::New("loadgen: client key " + opts.key + ": " + opensslError())};
  }
  if (SSL_CTX_load_verify_locations(native, opts.ca.c_str(), nullptr) != 1) {
    return {{}, base::Error::New("loadgen: CA file " + opts.ca + ": " + opensslError())};
  }
  // A null callback leaves the chain check to OpenSSL itself; the host name or IP address check is
  // added per connection in Open.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // ALPN wire format: each protocol name is preceded by a byte holding its length.
  static const unsigned char kH2[] = {2, 'h', '2'};
  static const unsigned char kH1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  const bool h2 = opts.proto == Proto::kH2;
  SSL_CTX_set_alpn_protos(native, h2 ? kH2 : kH1, h2 ? sizeof kH2 : sizeof kH1);
  return {std::move(ctx), {}};
}

bool Worker::Claim() {
  // The deadline is checked first so no budget is spent once time is up.
  if (stopped_ || Clock::now() >= shared_.deadline) return false;
  // fetch_sub returns the value before the decrement, so with 3 left, three calls succeed (seeing
  // 3, 2, 1) and later calls see 0 or less. The counter may go below zero, which HasWork also
  // reads as empty.
  return shared_.remaining.fetch_sub(1, std::memory_order_relaxed) > 0;
}

// Takes nothing from the budget, so a loop may see true here and still lose the race in Claim.
bool Worker::HasWork() const {
  return !stopped_ && Clock::now() < shared_.deadline && shared_.remaining.load(std::memory_order_relaxed) > 0;
}

void Worker::Lost(const std::string& what) {
  if (stopped_) {
    ++stats_.cut;
  } else {
    stats_.Fail(what);
  }
}

asio::awaitable<base::Error> Worker::Open(TlsStream& stream) {
  auto [cerr] = co_await stream.lowest_layer().async_connect(shared_.endpoint, kTok);
  if (cerr) co_return base::Error::New("loadgen: connect: " + cerr.message());
  boost::system::error_code ignored;
  // Nagle's delay is turned off so small request heads go out at once; a failure to set it is
  // ignored.
  stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);

  SSL* ssl = stream.native_handle();
  const std::string& host = shared_.opts.target.host;
  boost::system::error_code addr_err;
  (void)asio::ip::make_address(host, addr_err);
  if (addr_err) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  auto [herr] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTok);
  if (herr) co_return base::Error::New("loadgen: TLS handshake: " + herr.message());

  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  const std::string_view chosen(reinterpret_cast<const char*>(alpn), alpn_len);
  // For HTTP/1.1 no ALPN result is required, so a server that selects nothing is still used.
  if (shared_.opts.proto == Proto::kH2 && chosen != "h2") {
    co_return base::Error::New("loadgen: the server did not select h2 in ALPN");
  }
  co_return base::Error{};
}

asio::awaitable<void> Worker::connection() {
  if (shared_.opts.proto == Proto::kH2) {
    co_await h2Connection();
  } else {
    co_await h1Connection();
  }
}

void Worker::Run() {
  asio::steady_timer limit(io_, shared_.deadline);
  // ec is set when the timer is cancelled, which the spawn handler does once running_ reaches
  // zero.
  limit.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // every connection ended in time
    // Set before the sockets are closed, so that the failures the closing causes are counted as
    // cut by Lost.
    stopped_ = true;
    for (TlsStream* s : open_) {
      boost::system::error_code ignored;
      s->lowest_layer().close(ignored);
    }
  });
  running_ = connections_;
  for (int i = 0; i < connections_; ++i) {
    // limit is captured by reference; it outlives these handlers because io_.run() below does not
    // return until every one of them has run.
    asio::co_spawn(io_, connection(), [this, &limit](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          stats_.Fail(std::string("loadgen: connection ended: ") + ex.what());
        }
      }
      // The last connection to finish cancels the timer, leaving io_ with no work so that run()
      // returns.
      if (--running_ == 0) limit.cancel();
    });
  }
  io_.run();
}

}  // namespace pelorin::bench::loadgen
