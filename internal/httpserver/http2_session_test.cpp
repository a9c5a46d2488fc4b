// Tests of the HTTP/2 session: a TLS listener on loopback in this process
// hands each connection to ServeHttp2 with a test Handler; libcurl (and, for
// frame-level cases, an nghttp2 client session) is the client.
#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "internal/httpserver/handler.h"
#include "internal/httpserver/http2_limits.h"
#include "internal/httpserver/session.h"
#include "tests/support/support.h"

namespace pelorin::httpserver::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::PatternByte;

// Completion token that makes each awaited operation return its error code (and results) as a
// tuple instead of throwing, so the coroutines below can test `ec` or `err` directly.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Walks `r.query` one `&`-separated pair at a time and returns the first pair whose key matches
// exactly. The prefix test plus the `=` check at `key.size()` keeps key `n` from matching `nx=5`.
// A bare key such as `b` in `a=1&b` never matches, so `def` comes back. For example, with query
// `n=4097&chunk=7` and key `chunk`, the first pair fails and the second yields 7. A non-numeric
// value makes `std::stoll` throw.
std::int64_t queryInt(const Request& r, std::string_view key, std::int64_t def) {
  std::string_view q = r.query;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    // With no `&` left, `substr(0, npos)` has already taken the whole rest as the last pair, and
    // `q` becomes empty so the loop ends.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (kv.starts_with(key) && kv.size() > key.size() && kv[key.size()] == '=') {
      return std::stoll(std::string(kv.substr(key.size() + 1)));
    }
  }
  return def;
}

// Same matching as `queryInt`, but returns the raw value text without decoding, for example
// `application/x-test` from `ctype=application/x-test`. An absent key and an empty value both give
// "", and callers treat them alike.
std::string queryText(const Request& r, std::string_view key) {
  std::string_view q = r.query;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (kv.starts_with(key) && kv.size() > key.size() && kv[key.size()] == '=') {
      return std::string(kv.substr(key.size() + 1));
    }
  }
  return "";
}

// Waits on a timer bound to the coroutine's own executor, so the io_context thread keeps serving
// other streams during the pause. The wait's error, such as cancellation, is discarded and the
// coroutine simply resumes.
asio::awaitable<void> sleepFor(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(kAsTuple);
}

// Handler state the tests look at from their own thread.
struct Probe {
  // Raised by the `/wait` route before it sleeps, so a test can tell that the stream is in flight.
  std::atomic<int> wait_started{0};
  // Raised once per finished handler coroutine, whatever route it took.
  std::atomic<int> handlers_done{0};
};

// The routes of the test handler, selected by path; numbers come from the
// query:
//   /bytes  n bytes (text pattern, or kind=bin), in writes of `chunk`, with
//           optional status, ctype (Content-Type) and enc (Content-Encoding)
//   /sink   reads the body in reads of `chunk`, pausing delay_us after each;
//           answers "n=<bytes> ok=<pattern matched> cl=<content_length>"
//   /echo   the request line pieces
//   /abort  writes n bytes, then aborts
//   /wait   waits ms milliseconds, then answers "done"
Handler testHandler(Probe& probe) {
  // Captures `probe` by reference, so the Probe must outlive every server that runs this handler.
  return [&probe](Request& req, ReplyWriter& w) -> asio::awaitable<void> {
    // The destructor runs on every exit from the coroutine, including the early returns after
    // write errors and the 404 fall-through. That is why `handlers_done` counts all handlers.
    struct Done {
      Probe& p;
      ~Done() { ++p.handlers_done; }
    } done{probe};
    if (req.path == "/bytes") {
      const std::int64_t n = queryInt(req, "n", 0);
      // Writes are at most `chunk` bytes (64 KiB by default).
      const std::size_t chunk = static_cast<std::size_t>(queryInt(req, "chunk", 64 * 1024));
      const bool bin = queryText(req, "kind") == "bin";
      // Headers are set before any write or `WriteHeader`, so they go out with the reply. A status
      // is sent only when nonzero; otherwise the writer's default applies, which the completion
      // cases expect to be 200.
      if (auto ct = queryText(req, "ctype"); !ct.empty()) w.Header().Set("Content-Type", ct);
      if (auto enc = queryText(req, "enc"); !enc.empty()) w.Header().Set("Content-Encoding", enc);
      if (auto st = queryInt(req, "status", 0); st != 0) w.WriteHeader(static_cast<int>(st));
      std::vector<std::byte> buf(chunk);
      for (std::int64_t off = 0; off < n;) {
        // Each write is the smaller of what remains and `chunk`. For n=3000 with chunk=7 that is
        // 428 writes of 7 (2996 bytes) and a last write of 4; for n=4097 with the default chunk it
        // is one write of 4097.
        const std::size_t len = static_cast<std::size_t>(std::min<std::int64_t>(n - off, chunk));
        for (std::size_t i = 0; i < len; ++i) {
          const auto pos = static_cast<std::uint64_t>(off) + i;
          // Each byte depends on its absolute offset `pos`, not its index within the chunk, so the
          // pattern runs on across writes and the client can check byte i against PatternByte(i).
          // `kind=bin` gives `pos % 256`, which includes non-text bytes.
          buf[i] = bin ? static_cast<std::byte>(pos % 256) : static_cast<std::byte>(PatternByte(pos));
        }
        // A failed write, for example after the stream was reset, ends the handler without writing
        // more.
        if (base::Error err = co_await w.Write(std::span<const std::byte>(buf.data(), len)); err) co_return;
        off += static_cast<std::int64_t>(len);
      }
      co_return;
    }
    if (req.path == "/sink") {
      const std::size_t chunk = static_cast<std::size_t>(queryInt(req, "chunk", 64 * 1024));
      const auto delay = std::chrono::microseconds(queryInt(req, "delay_us", 0));
      std::vector<std::byte> buf(chunk);
      std::uint64_t total = 0;
      bool ok = true;
      for (;;) {
        // `Read` fills at most `buf.size()` bytes. A result of zero bytes without an error marks
        // the end of the body, and an error turns into a 500.
        auto [n, err] = co_await req.body->Read(buf);
        if (err) {
          w.WriteHeader(500);
          co_return;
        }
        if (n == 0) break;
        // `ok` stays true only if every byte equals PatternByte at its absolute offset `total +
        // i`, so a shifted or repeated chunk shows up as ok=0.
        for (std::size_t i = 0; i < n; ++i) ok = ok && buf[i] == static_cast<std::byte>(PatternByte(total + i));
        total += n;
        // Pausing after each read slows how fast the body is consumed. SlowHandlerThrottlesUpload
        // relies on this so that flow control, not the handler, holds back the client.
        if (delay.count() > 0) co_await sleepFor(delay);
      }
      (void)co_await w.Write("n=" + std::to_string(total) + " ok=" + (ok ? "1" : "0") +
                             " cl=" + std::to_string(req.content_length));
      // Answers with `cl=` taken from `req.content_length`, which the request cases show as -1
      // when the upload has no declared length.
      co_return;
    }
    // `starts_with` also catches encoded paths such as `/echo%2Fa%20b`. The body is drained and
    // counted, with an error treated as its end.
    if (req.path.starts_with("/echo")) {
      std::vector<std::byte> buf(4096);
      std::uint64_t total = 0;
      for (;;) {
        auto [n, err] = co_await req.body->Read(buf);
        if (err || n == 0) break;
        total += n;
      }
      (void)co_await w.Write(req.method + "|" + req.target + "|" + req.path + "|" + req.query + "|" +
                             (req.has_query ? "q" : "-") + "|" + std::to_string(req.proto_major) + "." +
                             std::to_string(req.proto_minor) + "|" + std::to_string(req.content_length) + "|" +
                             std::to_string(total) + "|" + std::string(req.headers.Get("x-test").value_or("")));
      // The reply joins the fields with `|`: method, target, path, query, q or - for has_query,
      // protocol version, content_length, bytes read, and the x-test header.
      co_return;
    }
    if (req.path == "/abort") {
      const std::size_t n = static_cast<std::size_t>(queryInt(req, "n", 0));
      // n=10 stays within the reply buffer while n=100000 forces the reply out first. The
      // AbortCase names reflect this: kCompletionCases shows a 4096-byte body still gets a
      // Content-Length and a 4097-byte one streams.
      std::string body(n, 'x');
      (void)co_await w.Write(body);
      w.Abort();
      co_return;
    }
    if (req.path == "/wait") {
      ++probe.wait_started;
      // `ms` defaults to 0, which gives an immediate answer.
      co_await sleepFor(std::chrono::milliseconds(queryInt(req, "ms", 0)));
      (void)co_await w.Write("done");
      co_return;
    }
    // Any other path gets a 404 with no body, which UnknownRouteGets404 sees as content-length 0.
    w.WriteHeader(404);
  };
}

// ALPN selection callback. The client's list is a series of entries, each a length byte followed
// by that many bytes, so `i` advances by 1+len. For example, in a list holding an 8-byte name and
// then `h2`, `i` goes 0, then 9, where the match is found. Only `h2` is accepted; anything else
// ends the handshake with a fatal alert. `*out` points into `in`, and `i + 3 <= inlen` keeps both
// name bytes inside the list.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
    if (in[i] == 2 && i + 3 <= inlen && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A TLS 1.3 listener on 127.0.0.1 that serves every connection with
// ServeHttp2 on one io_context thread.
class H2Server {
 public:
  // Requires TLS 1.3, binds port 0 so the kernel picks a free port (read back into `port_`), and
  // queues the accept loop before the io thread starts running it.
  H2Server(Handler handler, SessionConfig timeouts) : handler_(std::move(handler)), config_(std::move(timeouts)) {
    // Points at this object's own `handler_`, so `config_` is only usable while this H2Server
    // stays at its address.
    config_.handler = &handler_;
    const auto& certs = testsupport::TestCerts();
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_3_VERSION);
    ctx_.use_certificate_chain_file(certs.Path("server.pem"));
    ctx_.use_private_key_file(certs.Path("server-key.pem"), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(ctx_.native_handle(), selectH2, nullptr);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    // A single thread runs the io_context. The acceptor, `controls_` and all sessions are touched
    // only there, which is why the public methods post to it.
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Closes the acceptor on the io thread, which makes the pending accept fail and ends
  // `acceptLoop`. It then waits up to 5 s for connections to finish. `stop()` ends the run even if
  // some are still open, and the join waits for the thread.
  ~H2Server() {
    asio::post(ioc_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    WaitIdle(5s);
    ioc_.stop();
    thread_.join();
  }

  // Uses the name localhost with the listener's port, for libcurl URLs.
  std::string Url(std::string_view target) const {
    return "https://localhost:" + std::to_string(port_) + std::string(target);
  }
  int port() const { return port_; }
  // Counts TCP connections accepted, including ones whose TLS handshake later fails.
  int accepted() const { return accepted_.load(); }
  // Connections whose `serve` coroutine has not yet ended.
  int open() const { return open_.load(); }

  // What the server's graceful shutdown does to each connection.
  void RequestShutdown() {
    // Runs on the io thread so `controls_` is read where it is written. It reaches only
    // connections that finished the TLS handshake, since only those register a control.
    asio::post(ioc_, [this] {
      for (auto& c : controls_) c->RequestShutdown();
    });
  }

  // Polls `open_` every 5 ms from the calling thread and returns false once `timeout` has passed
  // with connections still open.
  bool WaitIdle(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (open_.load() > 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // Any accept error, including the abort caused by closing the acceptor, ends the loop.
      auto [ec, sock] = co_await acceptor_.async_accept(kAsTuple);
      if (ec) co_return;
      ++accepted_;
      ++open_;
      // This completion handler runs whether `serve` returns or throws; the exception is dropped
      // and `open_` always goes down.
      asio::co_spawn(ioc_, serve(std::move(sock)), [this](std::exception_ptr) { --open_; });
    }
  }

  // A failed handshake returns before a control is registered. After ServeHttp2 returns, the
  // control is unregistered and the TCP socket is closed.
  asio::awaitable<void> serve(tcp::socket sock) {
    TlsStream stream(std::move(sock), ctx_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAsTuple);
    if (ec) co_return;
    // Created on the io executor and kept in `controls_` so that RequestShutdown can reach this
    // connection while ServeHttp2 runs.
    auto control = std::make_shared<ConnControl>(ioc_.get_executor());
    controls_.push_back(control);
    co_await ServeHttp2(stream, config_, *control);
    std::erase(controls_, control);
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  }

  Handler handler_;
  SessionConfig config_;
  // Declared before `ctx_` and `acceptor_`, because `acceptor_` is built on it and members are
  // constructed in declaration order.
  asio::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  std::vector<std::shared_ptr<ConnControl>> controls_;
  int port_ = 0;
  // Both counters are atomic because tests read them from their own thread while the io thread
  // changes them.
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

// Every test request goes over HTTP/2, checks the server against the test CA, and gives up after
// 30 s.
testsupport::HttpRequest h2Request(const H2Server& srv, std::string method, std::string_view target) {
  testsupport::HttpRequest r;
  r.method = std::move(method);
  r.url = srv.Url(target);
  r.http2 = true;
  r.ca = testsupport::TestCerts().Path("ca.pem");
  r.timeout_ms = 30000;
  return r;
}

class Http2SessionTest : public testing::Test {
 protected:
  // `probe_` is declared before `server_`, so it is built first and destroyed last, which the
  // handler's reference capture needs.
  Http2SessionTest() : server_(testHandler(probe_), {}) {}
  Probe probe_;
  H2Server server_;
};

// ---- reply completion --------------------------------------------------------

struct CompletionCase {
  // One reply-completion case: the request to send and what the reply must carry. A nullopt header
  // means the header must be absent.
  const char* name;
  const char* method;
  const char* target;
  long status;
  std::optional<std::string> content_length;  // nullopt: no header
  std::optional<std::string> content_type;
  // Body bytes the client must receive: 0 for HEAD and for 204 or 304.
  std::int64_t body_bytes;
};

// The cases hinge on a 4096-byte threshold: 4096 bytes get a Content-Length and 4097 stream
// without one, whether written at once or in small writes that add up. HEAD keeps a computed
// length only for a small body. A status of 103 is interim, so the final status seen is 200.
// Setting `enc` leaves no Content-Type at all, while a handler-set type is kept.
const CompletionCase kCompletionCases[] = {
    {"BodyFillingBufferGetsLength", "GET", "/bytes?n=4096", 200, "4096", "text/plain; charset=utf-8", 4096},
    {"BodyOutgrowingBufferStreams", "GET", "/bytes?n=4097", 200, std::nullopt, "text/plain; charset=utf-8", 4097},
    {"OneLargeWriteStreams", "GET", "/bytes?n=100000&chunk=100000", 200, std::nullopt, "text/plain; charset=utf-8",
     100000},
    {"SmallWritesAddUp", "GET", "/bytes?n=3000&chunk=7", 200, "3000", "text/plain; charset=utf-8", 3000},
    {"NothingWrittenIsEmpty200", "GET", "/bytes?n=0", 200, "0", std::nullopt, 0},
    {"HeadKeepsComputedLength", "HEAD", "/bytes?n=100", 200, "100", "text/plain; charset=utf-8", 0},
    {"HeadOfLargeBodyHasNoLength", "HEAD", "/bytes?n=5000", 200, std::nullopt, "text/plain; charset=utf-8", 0},
    {"HeadWithNothingWrittenHasNoLength", "HEAD", "/bytes?n=0", 200, std::nullopt, std::nullopt, 0},
    {"BinarySniffedAsOctetStream", "GET", "/bytes?n=600&kind=bin", 200, "600", "application/octet-stream", 600},
    {"HandlerTypeKept", "GET", "/bytes?n=10&ctype=application/x-test", 200, "10", "application/x-test", 10},
    {"EncodingSuppressesSniffing", "GET", "/bytes?n=10&enc=gzip", 200, "10", std::nullopt, 10},
    {"NoContentDropsBody", "GET", "/bytes?n=10&status=204", 204, std::nullopt, std::nullopt, 0},
    {"NotModifiedDropsBody", "GET", "/bytes?n=10&status=304", 304, std::nullopt, std::nullopt, 0},
    {"StatusBeforeBodyKept", "GET", "/bytes?n=5&status=404", 404, "5", "text/plain; charset=utf-8", 5},
    {"InformationalThenFinal", "GET", "/bytes?n=5&status=103", 200, "5", "text/plain; charset=utf-8", 5},
    {"UnknownRouteGets404", "GET", "/nothing", 404, "0", std::nullopt, 0},
};

class ReplyCompletionTest : public Http2SessionTest, public testing::WithParamInterface<CompletionCase> {};

// Every reply must carry a Date header ending in " GMT". The byte-by-byte check is skipped for
// kind=bin, whose body is `pos % 256` rather than PatternByte; for bodiless cases the loop does
// nothing.
TEST_P(ReplyCompletionTest, CompletesReply) {
  const CompletionCase& c = GetParam();
  auto resp = testsupport::Do(h2Request(server_, c.method, c.target));
  ASSERT_EQ(resp.curl_code, 0) << resp.error;
  EXPECT_EQ(resp.http_version, 20);
  EXPECT_EQ(resp.status, c.status);
  EXPECT_EQ(resp.Header("content-length"), c.content_length);
  EXPECT_EQ(resp.Header("content-type"), c.content_type);
  EXPECT_EQ(resp.body_bytes, c.body_bytes);
  ASSERT_TRUE(resp.HasHeader("date"));
  EXPECT_TRUE(resp.Header("date")->ends_with(" GMT")) << *resp.Header("date");
  if (std::string_view(c.target).find("kind=bin") == std::string_view::npos) {
    ASSERT_EQ(resp.body.size(), static_cast<std::size_t>(c.body_bytes));
    for (std::int64_t i = 0; i < c.body_bytes; ++i) {
      ASSERT_EQ(resp.body[static_cast<std::size_t>(i)], PatternByte(static_cast<std::uint64_t>(i))) << "at " << i;
    }
  }
}

// Each case's name becomes the test's suffix, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Http2, ReplyCompletionTest, testing::ValuesIn(kCompletionCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- requests ------------------------------------------------------------------

struct RequestCase {
  const char* name;
  const char* method;
  const char* target;
  std::int64_t upload;  // -1: no body
  bool chunked;
  const char* want;
};

// Each `want` follows the echo layout. `/echo?` still counts as having a query, though an empty
// one. Percent-escapes stay in both target and path. A chunked upload reports content_length -1
// while all 5000 bytes are still read.
const RequestCase kRequestCases[] = {
    {"GetWithQuery", "GET", "/echo?a=1&b", -1, false, "GET|/echo?a=1&b|/echo|a=1&b|q|2.0|0|0|hdr"},
    {"EmptyQueryIsStillAQuery", "GET", "/echo?", -1, false, "GET|/echo?|/echo||q|2.0|0|0|hdr"},
    {"EncodedPathKeptAsSent", "GET", "/echo%2Fa%20b", -1, false, "GET|/echo%2Fa%20b|/echo%2Fa%20b||-|2.0|0|0|hdr"},
    {"PutWithLength", "PUT", "/echo", 70000, false, "PUT|/echo|/echo||-|2.0|70000|70000|hdr"},
    {"PutWithoutLength", "PUT", "/echo", 5000, true, "PUT|/echo|/echo||-|2.0|-1|5000|hdr"},
};

class RequestTest : public Http2SessionTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, BuildsRequest) {
  const RequestCase& c = GetParam();
  auto req = h2Request(server_, c.method, c.target);
  // The header is sent as `X-Test`. HTTP/2 carries field names in lowercase, and the handler looks
  // it up as `x-test`.
  req.headers.push_back("X-Test: hdr");
  req.upload_size = c.upload;
  req.chunked_upload = c.chunked;
  auto resp = testsupport::Do(req);
  ASSERT_EQ(resp.curl_code, 0) << resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, c.want);
}

INSTANTIATE_TEST_SUITE_P(Http2, RequestTest, testing::ValuesIn(kRequestCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- streaming and flow control -------------------------------------------------

constexpr std::int64_t k64MiB = 64LL * 1024 * 1024;

TEST_F(Http2SessionTest, StreamsLargeDownload) {
  // At 64 MiB the body is far past the 4096-byte threshold, so no Content-Length is expected.
  // `discard_body` keeps the client from holding it in memory.
  auto req = h2Request(server_, "GET", "/bytes?n=" + std::to_string(k64MiB));
  req.discard_body = true;
  auto resp = testsupport::Do(req);
  ASSERT_EQ(resp.curl_code, 0) << resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_FALSE(resp.HasHeader("content-length"));
  EXPECT_EQ(resp.body_bytes, k64MiB);
}

TEST_F(Http2SessionTest, StreamsLargeUpload) {
  // Resets the peak first so it reflects only this upload. The peak must not exceed one stream
  // window, meaning the server never buffered more body than flow control let the client send.
  ResetHttp2PeakBufferedBody();
  auto req = h2Request(server_, "PUT", "/sink");
  req.upload_size = k64MiB;
  auto resp = testsupport::Do(req);
  ASSERT_EQ(resp.curl_code, 0) << resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "n=" + std::to_string(k64MiB) + " ok=1 cl=" + std::to_string(k64MiB));
  EXPECT_LE(Http2PeakBufferedBody(), static_cast<std::size_t>(kHttp2StreamWindow));
}

TEST_F(Http2SessionTest, SlowHandlerThrottlesUpload) {
  ResetHttp2PeakBufferedBody();
  constexpr std::int64_t kSize = 3 * 1024 * 1024;
  // 192 reads of 16 KiB, 2 ms apart: the client has to wait for the reads.
  auto req = h2Request(server_, "PUT", "/sink?chunk=16384&delay_us=2000");
  // At 3 MiB in 16 KiB reads, the handler needs at least 192 × 2 ms ≈ 384 ms to drain the body.
  req.upload_size = kSize;
  auto resp = testsupport::Do(req);
  ASSERT_EQ(resp.curl_code, 0) << resp.error;
  EXPECT_EQ(resp.body, "n=" + std::to_string(kSize) + " ok=1 cl=" + std::to_string(kSize));
  // A nonzero peak shows that body data was in fact buffered, so the upper bound below is a real
  // check.
  EXPECT_GT(Http2PeakBufferedBody(), 0u);
  EXPECT_LE(Http2PeakBufferedBody(), static_cast<std::size_t>(kHttp2StreamWindow));
}

TEST_F(Http2SessionTest, UnreadBodyDoesNotSpoilReply) {
  // The handler answers without reading a large upload: the reply arrives
  // complete, and the connection is not left waiting for the body.
  auto req = h2Request(server_, "PUT", "/bytes?n=5");
  req.upload_size = 8 * 1024 * 1024;
  auto resp = testsupport::Do(req);
  EXPECT_EQ(resp.curl_code, 0) << resp.error;
  EXPECT_EQ(resp.status, 200);
  // The body is the first five PatternByte values, as /bytes writes them.
  EXPECT_EQ(resp.body, "ahovc");
  // The connection count must drop to zero, so the session cannot still be holding on for the rest
  // of the 8 MiB upload.
  EXPECT_TRUE(server_.WaitIdle(5s));
}

// ---- many streams on one connection ------------------------------------------

struct MultiResult {
  // Filled for each transfer when its completion message arrives. Transfers that never finish keep
  // status 0, and the status check then fails.
  long status = 0;
  CURLcode code = CURLE_OK;
  std::string body;
};

// libcurl write callback. It must return exactly `size * n`, or libcurl aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<MultiResult*>(user)->body.append(data, size * n);
  return size * n;
}

// Uses 100 transfers on at most one connection. PIPEWAIT makes each handle wait to multiplex onto
// the existing connection rather than open a new one. Sizes run from 1000 to 1000 + 99 × 97 =
// 10603, written in 1000-byte chunks, so the larger ones stream.
TEST_F(Http2SessionTest, MultiplexesManyStreamsOnOneConnection) {
  constexpr int kStreams = 100;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  std::vector<MultiResult> results(kStreams);
  std::vector<CURL*> easies;
  const std::string ca = testsupport::TestCerts().Path("ca.pem");
  for (int i = 0; i < kStreams; ++i) {
    CURL* e = curl_easy_init();
    const std::string url = server_.Url("/bytes?n=" + std::to_string(1000 + i * 97) + "&chunk=1000");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &results[i]);
    // Lets the completion loop find this transfer's MultiResult from the easy handle.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &results[i]);
    curl_multi_add_handle(multi, e);
    easies.push_back(e);
  }
  int running = 1;
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Bounded by a 30 s deadline. `curl_multi_poll` waits up to 100 ms for activity between perform
  // calls.
  while (running > 0 && std::chrono::steady_clock::now() < end) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int msgs = 0;
  // Only DONE messages fill in code and status.
  while (CURLMsg* m = curl_multi_info_read(multi, &msgs)) {
    if (m->msg != CURLMSG_DONE) continue;
    MultiResult* r = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&r));
    r->code = m->data.result;
    curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &r->status);
  }
  // Each handle is removed from the multi handle before it is cleaned up.
  for (CURL* e : easies) {
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(multi);

  EXPECT_EQ(running, 0);
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(results[i].code, CURLE_OK) << i;
    EXPECT_EQ(results[i].status, 200) << i;
    EXPECT_EQ(results[i].body.size(), static_cast<std::size_t>(1000 + i * 97)) << i;
  }
  // One accepted connection proves that all 100 streams shared it, and `handlers_done` proves
  // every handler ran to its end.
  EXPECT_EQ(server_.accepted(), 1);
  EXPECT_EQ(probe_.handlers_done.load(), kStreams);
}

// ---- failures and shutdown -----------------------------------------------------

struct AbortCase {
  const char* name;
  const char* target;
};

const AbortCase kAbortCases[] = {
    {"BeforeCommit", "/abort?n=10"},
    {"AfterCommit", "/abort?n=100000"},
};

class AbortTest : public Http2SessionTest, public testing::WithParamInterface<AbortCase> {};

// CURLE_HTTP2_STREAM is a stream-level failure. The follow-up request shows the server still
// answers afterwards, with the first three pattern bytes.
TEST_P(AbortTest, ClientSeesStreamError) {
  auto resp = testsupport::Do(h2Request(server_, "GET", GetParam().target));
  EXPECT_EQ(resp.curl_code, CURLE_HTTP2_STREAM) << resp.error;
  // Only the stream failed: the server goes on serving.
  auto ok = testsupport::Do(h2Request(server_, "GET", "/bytes?n=3"));
  EXPECT_EQ(ok.curl_code, 0) << ok.error;
  EXPECT_EQ(ok.body, "aho");
}

INSTANTIATE_TEST_SUITE_P(Http2, AbortTest, testing::ValuesIn(kAbortCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Http2SessionTest, GracefulShutdownLetsStreamFinish) {
  // The request runs on another thread so this thread can call shutdown while the handler sleeps
  // for its 400 ms.
  auto fut = std::async(std::launch::async, [&] { return testsupport::Do(h2Request(server_, "GET", "/wait?ms=400")); });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (probe_.wait_started.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  // Shutdown is requested only after the handler has started, so the stream is already in flight
  // when it arrives.
  ASSERT_EQ(probe_.wait_started.load(), 1);
  server_.RequestShutdown();
  auto resp = fut.get();
  ASSERT_EQ(resp.curl_code, 0) << resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "done");
  // After graceful shutdown the connection itself must close once the stream has finished.
  EXPECT_TRUE(server_.WaitIdle(5s));
}

// ---- frame-level clients ----------------------------------------------------------

// An HTTP/2 client over a blocking TLS socket, driven by an nghttp2 client
// session; it records the GOAWAY it receives.
class RawClient {
 public:
  // Offers only `h2` in ALPN (a length byte of 2, then the name), verifies the server against the
  // test CA under the name localhost, and connects and handshakes with blocking calls.
  explicit RawClient(int port) {
    SSL_CTX_set_alpn_protos(ctx_.native_handle(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    ctx_.load_verify_file(testsupport::TestCerts().Path("ca.pem"));
    stream_ = std::make_unique<ssl::stream<tcp::socket>>(ioc_, ctx_);
    stream_->set_verify_mode(ssl::verify_peer);
    SSL_set_tlsext_host_name(stream_->native_handle(), "localhost");
    stream_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    stream_->handshake(ssl::stream_base::client);

    // The callbacks record GOAWAY codes, `:status` values per stream, and stream close codes. The
    // session receives `this` as user data, so a RawClient must not move after construction.
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) -> int {
          auto* self = static_cast<RawClient*>(user);
          // Only the most recent GOAWAY's code is kept.
          if (f->hd.type == NGHTTP2_GOAWAY) self->goaway_code_ = f->goaway.error_code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) -> int {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            // Values are appended in arrival order, so an interim 100 comes before any final
            // status on the same stream.
            static_cast<RawClient*>(user)->statuses_[f->hd.stream_id].emplace_back(
                reinterpret_cast<const char*>(value), valuelen);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) -> int {
          static_cast<RawClient*>(user)->closed_[id] = code;
          return 0;
        });
    // The callbacks object can be deleted right after this call because nghttp2 keeps its own
    // copy.
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // Queues an empty SETTINGS frame. nghttp2 emits the client connection preface ahead of it on
    // the first send.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~RawClient() { nghttp2_session_del(session_); }

  nghttp2_session* session() { return session_; }

  // Serialises whatever the session has queued.
  void Queue() {
    // `nghttp2_session_mem_send` hands out one chunk per call until it returns 0 (or a negative
    // error). Each chunk is valid only until the next call, so it is copied into `out_`.
    const std::uint8_t* p = nullptr;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &p)) > 0) out_.append(reinterpret_cast<const char*>(p), n);
  }
  // Writes everything queued in one blocking write and clears the buffer even on failure. It
  // returns false on a write error, such as the server having closed the connection.
  bool Flush() {
    Queue();
    boost::system::error_code ec;
    asio::write(*stream_, asio::buffer(out_), ec);
    out_.clear();
    return !ec;
  }

  // Reads until the server closes the connection or `timeout` passes.
  // Returns how long that took.
  std::chrono::milliseconds ReadUntilClosed(std::chrono::milliseconds timeout) {
    // A guard thread shuts the socket down once `timeout` passes, which makes the blocking
    // `read_some` fail and ends the loop. Received bytes feed `nghttp2_session_mem_recv`, which
    // fires the callbacks; nothing queued during this time is sent. The measured time includes the
    // wait for the guard when the server never closes.
    const auto start = std::chrono::steady_clock::now();
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::thread guard([&] {
      std::unique_lock lock(mu);
      // The predicate makes the wait end early once `finished` is set, so a guard whose read loop
      // is already over does not shut the socket down.
      if (!cv.wait_for(lock, timeout, [&] { return finished; })) {
        ::shutdown(stream_->next_layer().native_handle(), SHUT_RDWR);
      }
    });
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = stream_->read_some(asio::buffer(buf), ec);
      if (ec) break;
      nghttp2_session_mem_recv(session_, buf.data(), n);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    {
      // `finished` is set under the mutex so that the guard's predicate sees it before
      // `notify_all`.
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
    guard.join();
    return took;
  }

  std::optional<std::uint32_t> goaway_code() const { return goaway_code_; }
  // The ":status" values received on stream `id`, interim ones included.
  std::vector<std::string> Statuses(std::int32_t id) const {
    // An unknown stream id gives an empty list.
    auto it = statuses_.find(id);
    return it == statuses_.end() ? std::vector<std::string>() : it->second;
  }
  std::optional<std::uint32_t> StreamCloseCode(std::int32_t id) const {
    auto it = closed_.find(id);
    if (it == closed_.end()) return std::nullopt;
    return it->second;
  }

 private:
  asio::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_client};
  std::unique_ptr<ssl::stream<tcp::socket>> stream_;
  nghttp2_session* session_ = nullptr;
  std::string out_;
  std::optional<std::uint32_t> goaway_code_;
  std::map<std::int32_t, std::uint32_t> closed_;
  std::map<std::int32_t, std::vector<std::string>> statuses_;
};

// With a 300 ms idle timeout, the client sends only the preface and SETTINGS. The server must send
// GOAWAY with NO_ERROR and close between 250 ms (a little slack under 300) and 5 s.
TEST(Http2Timeouts, IdleConnectionGetsGoawayAndCloses) {
  Probe probe;
  SessionConfig cfg;
  cfg.idle_timeout = 300ms;
  H2Server server(testHandler(probe), cfg);
  RawClient client(server.port());
  ASSERT_TRUE(client.Flush());
  const auto took = client.ReadUntilClosed(10s);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(client.goaway_code(), std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(server.WaitIdle(5s));
}

TEST(Http2Timeouts, StalledRequestBodyIsReset) {
  Probe probe;
  SessionConfig cfg;
  cfg.read_timeout = 300ms;
  H2Server server(testHandler(probe), cfg);
  RawClient client(server.port());
  // Headers without END_STREAM, then no body at all.
  const nghttp2_nv hdrs[] = {
      {(uint8_t*)":method", (uint8_t*)"PUT", 7, 3, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":scheme", (uint8_t*)"https", 7, 5, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":authority", (uint8_t*)"localhost", 10, 9, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":path", (uint8_t*)"/sink", 5, 5, NGHTTP2_NV_FLAG_NONE},
  };
  // A stream id of -1 opens a new stream. Without END_STREAM the server waits for a body that
  // never comes, and the 300 ms read timeout must reset just that stream with CANCEL.
  const std::int32_t id = nghttp2_submit_headers(client.session(), NGHTTP2_FLAG_NONE, -1, nullptr, hdrs, 4, nullptr);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(client.Flush());
  // The connection stays open; reading ends when the guard gives up.
  const auto took = client.ReadUntilClosed(1500ms);
  // The read lasts until the guard's 1500 ms, proving the server kept the connection open. The
  // absence of a GOAWAY confirms it, and `handlers_done` shows the /sink handler ended.
  EXPECT_GE(took, 1400ms);
  EXPECT_EQ(client.StreamCloseCode(id), std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_FALSE(client.goaway_code().has_value());
  EXPECT_EQ(probe.handlers_done.load(), 1);
}

// A client that announced "Expect: 100-continue" gets the interim reply as
// soon as the handler wants the body, not after the client's own wait.
TEST(Http2Requests, ExpectContinueGets100WhenBodyIsRead) {
  // No body is ever sent, so within the 500 ms read the stream must show exactly the interim 100
  // and no final status.
  Probe probe;
  H2Server server(testHandler(probe), {});
  RawClient client(server.port());
  const nghttp2_nv hdrs[] = {
      {(uint8_t*)":method", (uint8_t*)"PUT", 7, 3, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":scheme", (uint8_t*)"https", 7, 5, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":authority", (uint8_t*)"localhost", 10, 9, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":path", (uint8_t*)"/sink", 5, 5, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)"expect", (uint8_t*)"100-continue", 6, 12, NGHTTP2_NV_FLAG_NONE},
  };
  const std::int32_t id = nghttp2_submit_headers(client.session(), NGHTTP2_FLAG_NONE, -1, nullptr, hdrs, 5, nullptr);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(client.Flush());
  client.ReadUntilClosed(500ms);
  EXPECT_EQ(client.Statuses(id), std::vector<std::string>{"100"});
}

TEST(Http2Limits, RapidResetFloodGetsEnhanceYourCalm) {
  Probe probe;
  H2Server server(testHandler(probe), {});
  RawClient client(server.port());
  // Each stream asks for /wait with a 1000 ms sleep, so its handler is still running when the
  // reset arrives.
  const nghttp2_nv hdrs[] = {
      {(uint8_t*)":method", (uint8_t*)"GET", 7, 3, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":scheme", (uint8_t*)"https", 7, 5, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":authority", (uint8_t*)"localhost", 10, 9, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":path", (uint8_t*)"/wait?ms=1000", 5, 13, NGHTTP2_NV_FLAG_NONE},
  };
  bool sent_all = true;
  // Sends kHttp2MaxResets + 200 streams, each opened and at once reset, flushing every 100.
  // Sending stops once a flush fails because the server has closed.
  for (int i = 0; i < kHttp2MaxResets + 200 && sent_all; ++i) {
    const std::int32_t id = nghttp2_submit_request(client.session(), nullptr, hdrs, 4, nullptr, nullptr);
    ASSERT_GT(id, 0);
    // Serialises the HEADERS before the RST is submitted, so each stream really opens on the wire
    // before it is reset.
    client.Queue();
    nghttp2_submit_rst_stream(client.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    if (i % 100 == 99) sent_all = client.Flush();
  }
  (void)client.Flush();
  // The server must answer the flood with GOAWAY ENHANCE_YOUR_CALM and then let the connection
  // close.
  client.ReadUntilClosed(10s);
  EXPECT_EQ(client.goaway_code(), std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_TRUE(server.WaitIdle(5s));
}

}  // namespace
}  // namespace pelorin::httpserver::detail
