// End-to-end tests of the HTTPS server: the test server binary
// (testserver/main.cpp) is started on loopback and spoken to with libcurl
// and with a raw OpenSSL client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace pelorin::httpserver {
namespace {

namespace ts = pelorin::testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Selects the HTTP version a curl request negotiates (through the http2 flag set in request()) and
// forms the second parameter of the combined reply and upload suites.
enum class Proto { kHttp1, kHttp2 };

// Gives the short suffix used in generated test names, e.g. case "Empty" with kHttp2 is named
// "Empty_h2".
std::string protoName(Proto p) { return p == Proto::kHttp1 ? "h1" : "h2"; }

// Resolves a file of the test certificate set, such as "ca.pem" or "client-key.pem", to a full
// path.
std::string certPath(std::string_view name) { return ts::TestCerts().Path(name); }

// A running test server on 127.0.0.1.
struct TestServer {
  // Picked with ts::FreePort() before the process starts, so the URL and the --addr flag agree.
  int port = 0;
  std::unique_ptr<ts::Process> proc;

  std::string Url(std::string_view path) const { return "https://localhost:" + std::to_string(port) + std::string(path); }
};

std::vector<std::string> serverArgs(int port, bool mtls, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--addr=127.0.0.1:" + std::to_string(port), "--cert=" + certPath("server.pem"),
                                   "--key=" + certPath("server-key.pem")};
  // With mtls false no CA file is passed; PoolTest uses this to supply its own --ca instead of
  // ca.pem.
  if (mtls) args.push_back("--ca=" + certPath("ca.pem"));
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A server that never opens its port only records a non-fatal failure with its output; the struct
// is still returned, so the test goes on and its requests fail.
TestServer startServer(bool mtls = true, const std::vector<std::string>& extra = {}) {
  TestServer s;
  s.port = ts::FreePort();
  // HTTPSERVER_TESTSERVER is a macro holding the path of the test server binary; the second
  // argument is passed empty.
  s.proc = ts::Process::Start(HTTPSERVER_TESTSERVER, {}, serverArgs(s.port, mtls, extra));
  EXPECT_TRUE(ts::WaitForPort(s.port, 10s)) << s.proc->Stdout() << s.proc->Stderr();
  return s;
}

// One server for the tests that do not stop it; killed when the test
// process ends.
const TestServer& sharedServer() {
  // Function-local static: started once on first use, with initialisation serialised by the
  // language; every test using it shares the process and its accumulated standard error.
  static const TestServer kServer = startServer();
  return kServer;
}

// Every request carries the trusted client certificate, so it passes the mTLS check of the default
// server; tests that probe refusals overwrite cert and key.
ts::HttpRequest request(const TestServer& s, std::string_view path, Proto proto, std::string method = "GET") {
  ts::HttpRequest r;
  r.method = std::move(method);
  r.url = s.Url(path);
  r.http2 = proto == Proto::kHttp2;
  r.ca = certPath("ca.pem");
  r.cert = certPath("client.pem");
  r.key = certPath("client-key.pem");
  // Twenty seconds bounds each curl transfer, so a hung server fails one test instead of stalling
  // the run.
  r.timeout_ms = 20000;
  return r;
}

// ---------------------------------------------------------------------------
// A raw TLS client, for what curl cannot be made to do.

struct TlsClientOptions {
  // Each entry is one protocol name offered in the ClientHello, in preference order.
  std::vector<std::string> alpn;  // empty: no ALPN extension
  // Lowering this to TLS1_2_VERSION caps the client's offer, which Tls12IsRefused uses.
  int max_version = TLS1_3_VERSION;
  // Used both as "<name>.pem" and "<name>-key.pem"; an empty name sends no client certificate.
  std::string cert = "client";  // base name of the client certificate, or empty
};

int tcpConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void setReadTimeout(int fd, std::chrono::milliseconds t) {
  // Splits milliseconds into seconds and microseconds, e.g. 1500 ms gives tv_sec 1 and tv_usec
  // 500000.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads until the peer closes or `limit` passes; `closed` tells which, and
// `clean` (when given) whether the TLS peer ended with close_notify.
std::string readUntilClose(int fd, SSL* ssl, std::chrono::milliseconds limit, bool& closed, bool* clean = nullptr) {
  std::string out;
  closed = false;
  if (clean != nullptr) *clean = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  // A short socket timeout makes each read return about every 100 ms with EAGAIN, so the loop can
  // check `until`; this overrides the 5 s timeout a TlsClient set.
  setReadTimeout(fd, 100ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    // With an SSL object the read goes through TLS; with null it reads raw bytes from the socket.
    const int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::read(fd, buf, sizeof buf));
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (ssl != nullptr) {
      // Classifies the failed read: ZERO_RETURN means close_notify arrived, SSL_ERROR_SSL a fatal
      // TLS error, and SYSCALL with an errno other than a timeout an abrupt end; all three stop
      // the loop.
      const int e = SSL_get_error(ssl, n);
      // Only a close_notify counts as clean; CloseTest relies on this to tell a completed reply
      // from an aborted one.
      if (e == SSL_ERROR_ZERO_RETURN && clean != nullptr) *clean = true;
      if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL) break;
      if (e == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK) break;
      // The remaining case is the 100 ms read timeout; clearing the error queue keeps it from
      // affecting the next SSL_get_error.
      ERR_clear_error();
      continue;
    }
    // For raw sockets, zero means the peer closed and any error other than a timeout ends the
    // read.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
  // Closure is judged by time: leaving the loop before `until` counts as closed, running out the
  // limit counts as still open.
  closed = std::chrono::steady_clock::now() < until;
  return out;
}

class TlsClient {
 public:
  // Configures the context fully before connecting; failures are not thrown but leave ok() false,
  // which tests assert before writing.
  TlsClient(int port, const TlsClientOptions& o) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    SSL_CTX_load_verify_locations(ctx_, certPath("ca.pem").c_str(), nullptr);
    // The handshake fails unless the server's chain verifies against ca.pem from the test set.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!o.cert.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, certPath(o.cert + ".pem").c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, certPath(o.cert + "-key.pem").c_str(), SSL_FILETYPE_PEM);
    }
    if (!o.alpn.empty()) {
      std::string wire;
      // Builds the ALPN wire form, each name prefixed by its length byte, e.g. {"http/1.1", "h2"}
      // becomes "\x08http/1.1\x02h2".
      for (const auto& p : o.alpn) wire += static_cast<char>(p.size()) + p;
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    fd_ = tcpConnect(port);
    // With no TCP connection, ssl_ stays null and ok_ stays false.
    if (fd_ < 0) return;
    // Five seconds bounds the handshake, so a server that never answers makes SSL_connect fail
    // instead of blocking.
    setReadTimeout(fd_, 5000ms);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Sends "localhost" as the server name, matching the host curl uses in Url().
    SSL_set_tlsext_host_name(ssl_, "localhost");
    ok_ = SSL_connect(ssl_) == 1;
    // Clears this thread's OpenSSL error queue after the handshake, so errors from a refused
    // handshake do not show up in later SSL_get_error calls.
    ERR_clear_error();
    if (ok_) {
      const unsigned char* p = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(ssl_, &p, &len);
      // When the server chose no protocol p is null and the result is the empty string, which
      // AlpnTest expects for NoAlpn and UnknownProtocol.
      alpn_.assign(reinterpret_cast<const char*>(p), p != nullptr ? len : 0);
    }
  }
  // Frees the connection before closing its socket, and the context last since the connection was
  // made from it.
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool ok() const { return ok_; }
  const std::string& alpn() const { return alpn_; }
  // True when SSL_write reports a positive count.
  bool Write(std::string_view data) { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0; }
  std::string ReadUntilClose(std::chrono::milliseconds limit, bool& closed, bool* clean = nullptr) {
    return readUntilClose(fd_, ssl_, limit, closed, clean);
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::string alpn_;
};

// Matches one whole handshake log line: a date and time stamp, then the loopback peer with any
// port, then a non-empty reason.
const std::regex& handshakeLine() {
  static const std::regex kLine(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: TLS handshake error from 127\.0\.0\.1:\d+: .+$)");
  return kLine;
}

// Every line of the server's standard error is a handshake error line.
void expectOnlyHandshakeLines(const std::string& err) {
  // Splits the output on newlines and raises one failure per line that does not match; on the
  // shared server this also covers lines left by earlier tests.
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) EXPECT_TRUE(std::regex_match(line, handshakeLine())) << line;
}

// ---------------------------------------------------------------------------
// Client certificates

struct ClientCertCase {
  const char* name;
  // The empty string means no certificate at all.
  const char* cert;  // base name; "" for none
  bool accepted;
  // Searched for in the server's standard error after a refused handshake; unused when accepted.
  const char* reason;  // part of the standard-error line when refused
};

// One accepted case and four refusals, each refusal with its own verification reason: no
// certificate, an unknown issuer, a certificate not allowed for client authentication, and an
// expired one.
const ClientCertCase kClientCertCases[] = {
    {"Trusted", "client", true, ""},
    {"NoCertificate", "", false, "peer did not return a certificate"},
    {"OtherCA", "other-client", false, "unable to get local issuer certificate"},
    {"ServerAuthOnly", "serveronly-client", false, "unsuitable certificate purpose"},
    {"Expired", "expired-client", false, "certificate has expired"},
};

class ClientCertTest : public ::testing::TestWithParam<ClientCertCase> {};

TEST_P(ClientCertTest, HandshakeVerdict) {
  const auto& c = GetParam();
  const auto& s = sharedServer();
  auto req = request(s, "/bytes/5", Proto::kHttp1);
  // `*c.cert` is false only for "", which clears both paths so curl sends no client certificate.
  req.cert = *c.cert ? certPath(std::string(c.cert) + ".pem") : "";
  req.key = *c.cert ? certPath(std::string(c.cert) + "-key.pem") : "";
  const auto resp = ts::Do(req);
  if (c.accepted) {
    EXPECT_EQ(resp.curl_code, 0) << resp.error;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "abcde");
    return;
  }
  EXPECT_NE(resp.curl_code, 0);
  // A status of 0 means curl received no HTTP reply at all, so the refusal happened at the TLS
  // layer.
  EXPECT_EQ(resp.status, 0) << "no request may reach a handler";
  // Waits up to 5 s for the reason, since the server may log it after curl has already returned.
  ASSERT_TRUE(s.proc->WaitForOutput(c.reason, 5s, true)) << s.proc->Stderr();
  expectOnlyHandshakeLines(s.proc->Stderr());
}

INSTANTIATE_TEST_SUITE_P(Server, ClientCertTest, ::testing::ValuesIn(kClientCertCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A client certificate issued by the intermediate CA of the test set (and,
// in "ic-chain.pem", followed by that intermediate).
const ts::TempDir& intermediateClient() {
  // Built once and never deleted, so the directory lives until the process ends; the shell run
  // makes a P-256 key, signs a client-auth-only leaf with the intermediate CA for 30 days, and
  // writes the leaf followed by the intermediate to ic-chain.pem.
  static const ts::TempDir* const kDir = [] {
    auto* d = new ts::TempDir();
    const std::string cmd = "cd '" + d->path() + "' && " +
                            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ic-key.pem && "
                            "openssl req -new -key ic-key.pem -subj /CN=ic -out ic.csr && "
                            "printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n"
                            "extendedKeyUsage=clientAuth\\n' > ic.ext && "
                            "openssl x509 -req -in ic.csr -CA '" + certPath("inter.pem") + "' -CAkey '" +
                            certPath("inter-key.pem") + "' -CAcreateserial -CAserial ic.srl -out ic.pem -days 30 "
                            "-extfile ic.ext && cat ic.pem '" + certPath("inter.pem") + "' > ic-chain.pem";
    // Tool chatter on standard error is discarded; a non-zero exit only records a failure, and the
    // directory is returned anyway.
    EXPECT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0);
    return d;
  }();
  return *kDir;
}

struct PoolCase {
  const char* name;
  const char* pool;  // CA file of the server, from the test set
  const char* cert;  // client certificate file in intermediateClient()
  bool accepted;
};

// The leaf is issued by the intermediate, so it verifies when the intermediate itself is the pool,
// or when the client supplies the intermediate for a root pool, but not with a root pool and the
// leaf alone.
const PoolCase kPoolCases[] = {
    // Every pool certificate is a trust anchor, self-signed or not.
    {"IntermediateAsPool", "inter.pem", "ic.pem", true},
    {"IntermediateSentByClient", "ca.pem", "ic-chain.pem", true},
    {"IntermediateMissing", "ca.pem", "ic.pem", false},
};

class PoolTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolTest, ChainsToAPoolCertificate) {
  const auto& c = GetParam();
  const auto& dir = intermediateClient();
  // Each case needs its own CA pool, so it starts a dedicated server without the default --ca and
  // passes the case's file.
  auto s = startServer(false, {"--ca=" + certPath(c.pool)});
  auto req = request(s, "/bytes/3", Proto::kHttp1);
  req.cert = dir.Path(c.cert);
  req.key = dir.Path("ic-key.pem");
  const auto resp = ts::Do(req);
  if (c.accepted) {
    EXPECT_EQ(resp.status, 200) << resp.error << s.proc->Stderr();
    EXPECT_EQ(resp.body, "abc");
  } else {
    EXPECT_EQ(resp.status, 0);
    EXPECT_TRUE(s.proc->WaitForOutput("http: TLS handshake error", 5s, true));
  }
}

INSTANTIATE_TEST_SUITE_P(Server, PoolTest, ::testing::ValuesIn(kPoolCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// TLS versions and ALPN

struct AlpnCase {
  const char* name;
  // Protocols offered, in the client's order; empty sends no ALPN extension.
  std::vector<std::string> offered;
  // Expected choice; "" means the handshake completes with no protocol selected.
  const char* selected;
};

// H2Preferred lists "h2" second and still gets it, so the server's preference decides;
// UnknownProtocol still completes the handshake, since client.ok() is asserted.
const AlpnCase kAlpnCases[] = {
    {"H2Preferred", {"http/1.1", "h2"}, "h2"},
    {"Http11Only", {"http/1.1"}, "http/1.1"},
    {"NoAlpn", {}, ""},
    {"UnknownProtocol", {"spdy/3"}, ""},
};

class AlpnTest : public ::testing::TestWithParam<AlpnCase> {};

TEST_P(AlpnTest, Selection) {
  const auto& c = GetParam();
  TlsClient client(sharedServer().port, {.alpn = c.offered});
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.alpn(), c.selected);
  // An h2 connection would need the HTTP/2 preface, so only the selection is checked there.
  if (client.alpn() == "h2") return;
  // Without "h2" the connection speaks HTTP/1.1.
  ASSERT_TRUE(client.Write("GET /bytes/3 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  const std::string reply = client.ReadUntilClose(5s, closed);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\nabc"));
}

INSTANTIATE_TEST_SUITE_P(Server, AlpnTest, ::testing::ValuesIn(kAlpnCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The client offers at most TLS 1.2 and the server only TLS 1.3, so the handshake fails and the
// server logs "unsupported protocol".
TEST(ServerTls, Tls12IsRefused) {
  const auto& s = sharedServer();
  TlsClient client(s.port, {.alpn = {"http/1.1"}, .max_version = TLS1_2_VERSION});
  EXPECT_FALSE(client.ok());
  EXPECT_TRUE(s.proc->WaitForOutput("unsupported protocol", 5s, true)) << s.proc->Stderr();
}

TEST(ServerTls, PlainHttpGetsFixedAnswer) {
  const auto& s = sharedServer();
  // A plain TCP connection with no TLS at all, to send cleartext HTTP to the TLS port.
  const int fd = tcpConnect(s.port);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /bytes/3 HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  bool closed = false;
  const std::string answer = readUntilClose(fd, nullptr, 5s, closed);
  ::close(fd);
  // The exact fixed reply, then closure, with the event logged in the handshake-error format.
  EXPECT_EQ(answer, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(s.proc->WaitForOutput("client sent an HTTP request to an HTTPS server", 5s, true));
  expectOnlyHandshakeLines(s.proc->Stderr());
}

// ---------------------------------------------------------------------------
// Reply completion

struct ReplyCase {
  const char* name;
  const char* method;
  const char* path;
  int status;
  std::size_t body_size;             // bytes received
  // std::nullopt means the header must be absent; Header() returns an optional, so EXPECT_EQ
  // checks presence and value together.
  std::optional<std::string> type;   // "Content-Type", or none
  std::optional<int> h1_length;      // "Content-Length" over HTTP/1.1, or none
  bool h1_chunked;
  std::optional<int> h2_length;      // "Content-Length" over HTTP/2, or none
};

// The cases mark buffer limits: 2048 bytes still get Content-Length over HTTP/1.1 while 2049
// switch to chunked; over HTTP/2, 4097 bytes written in one piece get no length; HEAD keeps the
// length for 100 bytes but not for 5000; 204 and 304 carry neither type nor length.
const ReplyCase kReplyCases[] = {
    {"Empty", "GET", "/bytes/0", 200, 0, std::nullopt, 0, false, 0},
    {"FitsH1Buffer", "GET", "/bytes/2048", 200, 2048, "text/plain; charset=utf-8", 2048, false, 2048},
    {"OutgrowsH1Buffer", "GET", "/bytes/2049", 200, 2049, "text/plain; charset=utf-8", std::nullopt, true, 2049},
    {"OutgrowsH2Buffer", "GET", "/bytes/4097?chunk=4097", 200, 4097, "text/plain; charset=utf-8", std::nullopt, true,
     std::nullopt},
    {"BinarySniffed", "GET", "/bytes/600?kind=binary", 200, 600, "application/octet-stream", 600, false, 600},
    {"TypeKept", "GET", "/bytes/10?ct=application/x-test", 200, 10, "application/x-test", 10, false, 10},
    {"EncodingStopsSniffing", "GET", "/bytes/10?ce=gzip", 200, 10, std::nullopt, 10, false, 10},
    {"HeadKeepsLength", "HEAD", "/bytes/100", 200, 0, "text/plain; charset=utf-8", 100, false, 100},
    {"HeadLongBody", "HEAD", "/bytes/5000", 200, 0, "text/plain; charset=utf-8", std::nullopt, false, std::nullopt},
    {"HeadEmptyBody", "HEAD", "/bytes/0", 200, 0, std::nullopt, std::nullopt, false, std::nullopt},
    {"NoContent", "GET", "/status/204", 204, 0, std::nullopt, std::nullopt, false, std::nullopt},
    {"NotModified", "GET", "/status/304", 304, 0, std::nullopt, std::nullopt, false, std::nullopt},
    {"ErrorStatus", "GET", "/status/404", 404, 4, "text/plain; charset=utf-8", 4, false, 4},
    {"ResetBeforeCommit", "GET", "/reset", 201, 5, "text/plain; charset=utf-8", 5, false, 5},
};

// Combining fourteen cases with two protocols yields 28 tests.
class ReplyTest : public ::testing::TestWithParam<std::tuple<ReplyCase, Proto>> {};

TEST_P(ReplyTest, Completion) {
  const auto& [c, proto] = GetParam();
  const auto resp = ts::Do(request(sharedServer(), c.path, proto, c.method));
  ASSERT_EQ(resp.curl_code, 0) << resp.error;
  // curl reports the version as 20 for HTTP/2 and 11 for HTTP/1.1.
  EXPECT_EQ(resp.http_version, proto == Proto::kHttp2 ? 20 : 11);
  EXPECT_EQ(resp.status, c.status);
  EXPECT_EQ(resp.body.size(), c.body_size);
  EXPECT_EQ(resp.Header("content-type"), c.type);
  EXPECT_TRUE(resp.HasHeader("date"));
  // HTTP/1.1 and HTTP/2 have separate expectations, since a reply can carry Content-Length over
  // one and not over the other.
  const auto want_length = proto == Proto::kHttp2 ? c.h2_length : c.h1_length;
  if (want_length) {
    EXPECT_EQ(resp.Header("content-length"), std::to_string(*want_length));
  } else {
    EXPECT_FALSE(resp.HasHeader("content-length"));
  }
  if (proto == Proto::kHttp1) {
    // Only HTTP/1.1 has Transfer-Encoding; it must be exactly "chunked" for chunked cases and
    // absent otherwise.
    EXPECT_EQ(resp.Header("transfer-encoding"), c.h1_chunked ? std::optional<std::string>("chunked") : std::nullopt);
  }
  // Checked for every case, not only ResetBeforeCommit: no reply may carry an "x-before" header.
  EXPECT_FALSE(resp.HasHeader("x-before"));
}

INSTANTIATE_TEST_SUITE_P(Server, ReplyTest,
                         ::testing::Combine(::testing::ValuesIn(kReplyCases),
                                            ::testing::Values(Proto::kHttp1, Proto::kHttp2)),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + protoName(std::get<1>(i.param));
                         });

// An aborted reply reaches the client as an incomplete transfer.
TEST(ServerReply, AbortCutsTheBody) {
  // Run over both protocols; either way curl must see a failed transfer, not a short body taken as
  // complete.
  for (Proto p : {Proto::kHttp1, Proto::kHttp2}) {
    const auto resp = ts::Do(request(sharedServer(), "/abort?n=5000", p));
    EXPECT_NE(resp.curl_code, 0) << protoName(p);
  }
}

// Over HTTP/1.0 a body without a length ends with the connection: an
// aborted reply must not end with a clean TLS close, whatever it had sent.
struct CloseCase {
  const char* name;
  const char* request;
  bool clean;
};

// HTTP/1.0 with no length ends its body by closing; only CompleteBody may end with close_notify,
// and AbortChunked shows the same rule for a chunked HTTP/1.1 body.
const CloseCase kCloseCases[] = {
    {"CompleteBody", "GET /bytes/5000 HTTP/1.0\r\n\r\n", true},
    {"AbortAfterCommit", "GET /abort?n=5000 HTTP/1.0\r\n\r\n", false},
    {"AbortBeforeCommit", "GET /abort?n=10 HTTP/1.0\r\n\r\n", false},
    {"AbortChunked", "GET /abort?n=5000 HTTP/1.1\r\nHost: x\r\n\r\n", false},
};

class CloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseTest, CleanCloseOnlyAfterCompleteReply) {
  const auto& c = GetParam();
  TlsClient client(sharedServer().port, {.alpn = {"http/1.1"}});
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Write(c.request));
  bool closed = false, clean = false;
  // The body is ignored; only whether the connection closed and whether cleanly matters.
  client.ReadUntilClose(5s, closed, &clean);
  EXPECT_TRUE(closed);
  EXPECT_EQ(clean, c.clean);
}

INSTANTIATE_TEST_SUITE_P(Server, CloseTest, ::testing::ValuesIn(kCloseCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A handler's "Connection: close" ends an HTTP/1.1 connection after the
// reply; HTTP/2 has no such header and leaves it out.
TEST(ServerReply, HandlerConnectionClose) {
  // Two requests are pipelined in one write; the first asks the handler for "Connection: close",
  // so the second must never be answered.
  TlsClient client(sharedServer().port, {.alpn = {"http/1.1"}});
  ASSERT_TRUE(client.Write("GET /status/400?conn=close HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /bytes/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  const std::string reply = client.ReadUntilClose(5s, closed);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
  // The reply must end with the first request's body "body", which shows the pipelined second
  // request got no reply.
  EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\nbody"));
  EXPECT_TRUE(closed);

  // The same handler over HTTP/2 must succeed without a connection header.
  const auto resp = ts::Do(request(sharedServer(), "/status/400?conn=close", Proto::kHttp2));
  ASSERT_EQ(resp.curl_code, 0) << resp.error;
  EXPECT_EQ(resp.status, 400);
  EXPECT_FALSE(resp.HasHeader("connection"));
}

// ---------------------------------------------------------------------------
// Request bodies

struct UploadCase {
  const char* name;
  std::int64_t size;
  bool chunked;
};

// 3 << 20 is 3 MiB; the chunked case sends 300 KiB without a declared length.
const UploadCase kUploadCases[] = {
    {"Empty", 0, false},
    {"Small", 1000, false},
    // curl asks for "100 Continue" before a body this large.
    {"ExpectContinue", 3 << 20, false},
    {"Chunked", 300 * 1024, true},
};

class UploadTest : public ::testing::TestWithParam<std::tuple<UploadCase, Proto>> {};

TEST_P(UploadTest, BodyArrivesWhole) {
  const auto& [c, proto] = GetParam();
  // /discard replies with the received byte count and a newline, and echoes the request's declared
  // length in x-content-length, -1 when chunked.
  auto req = request(sharedServer(), "/discard", proto, "PUT");
  req.upload_size = c.size;
  req.send_body = true;
  req.chunked_upload = c.chunked;
  const auto start = std::chrono::steady_clock::now();
  const auto resp = ts::Do(req);
  ASSERT_EQ(resp.curl_code, 0) << resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, std::to_string(c.size) + "\n");
  EXPECT_EQ(resp.Header("x-content-length"), std::to_string(c.chunked ? -1 : c.size));
  // Without an answer to "Expect: 100-continue" curl would wait a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

INSTANTIATE_TEST_SUITE_P(Server, UploadTest,
                         ::testing::Combine(::testing::ValuesIn(kUploadCases),
                                            ::testing::Values(Proto::kHttp1, Proto::kHttp2)),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + protoName(std::get<1>(i.param));
                         });

// A keep-alive connection serves several requests, also after one whose
// body the handler never read.
TEST(ServerHttp1, KeepAliveAfterUnreadBody) {
  TlsClient client(sharedServer().port, {.alpn = {"http/1.1"}});
  ASSERT_TRUE(client.ok());
  // /bytes/2 never reads the 5-byte body, so the server must skip those bytes to find the
  // pipelined GET behind them.
  ASSERT_TRUE(client.Write("POST /bytes/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                           "GET /bytes/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  const std::string replies = client.ReadUntilClose(5s, closed);
  // "ab" is the first reply's body and "abc" ends the second, so both requests on the connection
  // were served.
  EXPECT_THAT(replies, HasSubstr("\r\n\r\nab"));
  EXPECT_THAT(replies, ::testing::EndsWith("\r\n\r\nabc"));
  EXPECT_THAT(replies, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(closed);
}

TEST(ServerHttp1, MalformedRequestGets400AndClose) {
  TlsClient client(sharedServer().port, {.alpn = {"http/1.1"}});
  // "Bad Header" has no colon, which makes the header block malformed.
  ASSERT_TRUE(client.Write("GET /x HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"));
  bool closed = false;
  const std::string reply = client.ReadUntilClose(5s, closed);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(closed);
}

// Requests whose body framing is ambiguous are refused and the connection
// closes, so that nothing after them is taken for a further request.
struct FramingCase {
  const char* name;
  const char* head;  // request line and header fields, without the empty line
  const char* status_line;
};

// Each head is followed by a chunked body and a further GET; every case is answered with an error
// and a close, and only a transfer coding other than chunked placed before chunked is treated as
// unsupported (501) rather than malformed.
const FramingCase kFramingCases[] = {
    {"CodingWithoutChunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip",
     "HTTP/1.1 400 Bad Request"},
    {"ChunkedNotLast", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip",
     "HTTP/1.1 400 Bad Request"},
    {"CodingAndLength", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3",
     "HTTP/1.1 400 Bad Request"},
    {"LengthAndChunked", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked",
     "HTTP/1.1 400 Bad Request"},
    {"ConflictingLengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4",
     "HTTP/1.1 400 Bad Request"},
    {"ChunkedInHttp10", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked", "HTTP/1.1 400 Bad Request"},
    {"OtherCodingBeforeChunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked",
     "HTTP/1.1 501 Not Implemented"},
    {"TwoHosts", "GET /bytes/3 HTTP/1.1\r\nHost: x\r\nHost: y", "HTTP/1.1 400 Bad Request"},
    {"NoHost", "GET /bytes/3 HTTP/1.1\r\nX: y", "HTTP/1.1 400 Bad Request"},
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, RefusedAndClosed) {
  const auto& c = GetParam();
  TlsClient client(sharedServer().port, {.alpn = {"http/1.1"}});
  ASSERT_TRUE(client.ok());
  // If the server framed the body wrongly, leftover bytes or the trailing GET would produce a
  // second reply.
  ASSERT_TRUE(client.Write(std::string(c.head) + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                           "GET /bytes/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  const std::string reply = client.ReadUntilClose(5s, closed);
  EXPECT_THAT(reply, ::testing::StartsWith(std::string(c.status_line) + "\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
  // Searching from position 1 skips the first status line, so any later "HTTP/1.1" means a second
  // reply was sent.
  EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "one reply only: " << reply;
  EXPECT_TRUE(closed);
}

INSTANTIATE_TEST_SUITE_P(Server, FramingTest, ::testing::ValuesIn(kFramingCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A chunk-size line that never ends is not buffered without limit: the
// connection is given up.
TEST(ServerHttp1, EndlessChunkLineClosesConnection) {
  // Once the server drops the connection further writes fail; ignoring SIGPIPE makes them return
  // an error instead of ending the test process.
  std::signal(SIGPIPE, SIG_IGN);
  TlsClient client(sharedServer().port, {.alpn = {"http/1.1"}});
  ASSERT_TRUE(client.ok());
  // Starts a chunk-size line whose extension never ends, so the filler below all extends that one
  // line.
  ASSERT_TRUE(client.Write("PUT /discard HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x="));
  const std::string filler(64 * 1024, 'a');
  // Up to 64 writes of 64 KiB, 4 MiB in all; the loop stops early once a write fails because the
  // server closed.
  for (int i = 0; i < 64 && client.Write(filler); ++i) {
  }
  bool closed = false;
  client.ReadUntilClose(5s, closed);
  EXPECT_TRUE(closed);
}

// ---------------------------------------------------------------------------
// Time-outs

struct TimeoutCase {
  const char* name;
  const char* flag;
  // What the client does before it waits: nothing at all (not even a TLS
  // handshake), a partial request header, a header with part of the body,
  // or one whole request.
  enum { kSilentTcp, kPartialHeader, kPartialBody, kOneRequest } act;
};

// All cases use 300 ms; the handshake case sets only the header timeout, since the handshake
// time-out is the smallest time-out set.
const TimeoutCase kTimeoutCases[] = {
    {"Handshake", "--read-header-timeout-ms=300", TimeoutCase::kSilentTcp},
    {"ReadHeader", "--read-header-timeout-ms=300", TimeoutCase::kPartialHeader},
    {"ReadBody", "--read-timeout-ms=300", TimeoutCase::kPartialBody},
    {"Idle", "--idle-timeout-ms=300", TimeoutCase::kOneRequest},
};

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutTest, ConnectionIsClosed) {
  const auto& c = GetParam();
  // Each case starts its own server, because the time-out flag differs and the shared server has
  // none.
  auto s = startServer(true, {c.flag});
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  if (c.act == TimeoutCase::kSilentTcp) {
    const int fd = tcpConnect(s.port);
    ASSERT_GE(fd, 0);
    // A silent TCP peer never starts TLS, so only the handshake time-out can close it; the server
    // logs "i/o timeout".
    readUntilClose(fd, nullptr, 5s, closed);
    ::close(fd);
    EXPECT_TRUE(s.proc->WaitForOutput("i/o timeout", 5s, true)) << s.proc->Stderr();
  } else {
    TlsClient client(s.port, {.alpn = {"http/1.1"}});
    ASSERT_TRUE(client.ok());
    const char* sent = c.act == TimeoutCase::kPartialHeader ? "GET /bytes/1 HTTP/1.1\r\nHo"
                       : c.act == TimeoutCase::kPartialBody
                           ? "PUT /discard HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"
                           : "GET /bytes/1 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(client.Write(sent));
    const std::string got = client.ReadUntilClose(5s, closed);
    if (c.act == TimeoutCase::kOneRequest) {
      // The idle case must first get its full reply, body "a", before the connection closes for
      // idleness.
      EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\na"));
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  // The 250 ms floor allows slack under the 300 ms time-out, and the 3 s ceiling stays well inside
  // the 5 s read limit, so a missing time-out shows as a failure.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

INSTANTIATE_TEST_SUITE_P(Server, TimeoutTest, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Without an idle time-out a kept-alive connection stays open.
TEST(ServerTimeouts, NoIdleTimeoutKeepsConnection) {
  // The shared server sets no idle time-out, so after its reply the connection must stay open
  // through 1.5 s of waiting.
  TlsClient client(sharedServer().port, {.alpn = {"http/1.1"}});
  ASSERT_TRUE(client.Write("GET /bytes/1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  client.ReadUntilClose(1500ms, closed);
  EXPECT_FALSE(closed);
}

// ---------------------------------------------------------------------------
// Listening and shutdown

struct ListenErrorCase {
  const char* name;
  bool port_taken;
  std::vector<std::string> flags;  // "{port}" stands for the port
  const char* want;                // "{port}" likewise
};

std::string withPort(std::string s, int port) {
  for (auto pos = s.find("{port}"); pos != std::string::npos; pos = s.find("{port}")) {
    s.replace(pos, 6, std::to_string(port));
  }
  return s;
}

// BindBeforeCertFiles shows that a taken port is reported even when the certificate file is
// missing, because the address is bound before the files are read.
const ListenErrorCase kListenErrorCases[] = {
    {"AddressInUse", true, {}, "server error: listen tcp 127.0.0.1:{port}: bind: address already in use"},
    {"BindBeforeCertFiles",
     true,
     {"--cert-files", "--cert=/nonexistent/cert.pem"},
     "server error: listen tcp 127.0.0.1:{port}: bind: address already in use"},
    {"MissingCertFile",
     false,
     {"--cert-files", "--cert=/nonexistent/cert.pem"},
     "server error: open /nonexistent/cert.pem: no such file or directory"},
    {"MissingPort", false, {"--addr=127.0.0.1"}, "server error: listen tcp: address 127.0.0.1: missing port in address"},
};

class ListenErrorTest : public ::testing::TestWithParam<ListenErrorCase> {};

TEST_P(ListenErrorTest, ReportedAndExit1) {
  const auto& c = GetParam();
  // Keeps the server occupying the port alive until the test ends, so the second bind must fail.
  std::optional<TestServer> holder;
  int port = ts::FreePort();
  if (c.port_taken) {
    holder = startServer();
    port = holder->port;
  }
  auto args = serverArgs(port, true, {});
  for (const auto& f : c.flags) args.push_back(withPort(f, port));
  auto proc = ts::Process::Start(HTTPSERVER_TESTSERVER, {}, args);
  // The test server must exit with 1 and print the error on standard output.
  EXPECT_EQ(proc->Wait(10s), 1);
  EXPECT_THAT(proc->Stdout(), HasSubstr(withPort(c.want, port) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Server, ListenErrorTest, ::testing::ValuesIn(kListenErrorCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ServerListen, CertFilesLoadedAtListenTime) {
  // --cert-files makes the test server load its certificate from files when ListenAndServe starts,
  // not in advance.
  auto s = startServer(true, {"--cert-files"});
  const auto resp = ts::Do(request(s, "/bytes/1", Proto::kHttp1));
  EXPECT_EQ(resp.status, 200) << resp.error;
}

TEST(ServerListen, EveryLocalAddress) {
  const int port = ts::FreePort();
  auto args = serverArgs(port, true, {});
  args.push_back("--addr=:" + std::to_string(port));
  auto proc = ts::Process::Start(HTTPSERVER_TESTSERVER, {}, args);
  ASSERT_TRUE(ts::WaitForPort(port, 10s)) << proc->Stdout();
  // A TestServer with a null process is built only to form the URL.
  auto req = request(TestServer{port, nullptr}, "/bytes/1", Proto::kHttp1);
  EXPECT_EQ(ts::Do(req).status, 200);
}

// SIGTERM lets an upload in flight complete, closes idle connections at
// once and refuses new connections; the process then exits with 0.
TEST(ServerShutdown, GracefulOnSigterm) {
  auto s = startServer();
  TlsClient idle(s.port, {.alpn = {"http/1.1"}});
  ASSERT_TRUE(idle.Write("GET /bytes/1 HTTP/1.1\r\nHost: x\r\n\r\n"));

  // The upload runs in the background so SIGTERM arrives while its body is still being sent.
  auto upload = std::async(std::launch::async, [&] {
    auto req = request(s, "/discard?pace_ms=20", Proto::kHttp1, "PUT");
    // 2 << 20 is 2 MiB, which in 16 KiB pieces is 128 pieces, at 20 ms each about 2.56 s.
    req.upload_size = 2 << 20;  // about 2.5 s in pieces of 16 KiB
    return ts::Do(req);
  });
  // After 700 ms the upload is well under way but far from done.
  std::this_thread::sleep_for(700ms);
  s.proc->Signal(SIGTERM);
  ASSERT_TRUE(s.proc->WaitForOutput("shutting down", 5s));

  bool closed = false;
  idle.ReadUntilClose(1s, closed);
  EXPECT_TRUE(closed) << "an idle connection closes at once";
  // Gives the server a moment after closing idle connections before a new connection is tried.
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(ts::Do(request(s, "/bytes/1", Proto::kHttp1)).curl_code, 0) << "new connections are refused";

  const auto resp = upload.get();
  EXPECT_EQ(resp.curl_code, 0) << resp.error;
  EXPECT_EQ(resp.body, std::to_string(2 << 20) + "\n");
  // The reply finished during shutdown carries "Connection: close".
  EXPECT_EQ(resp.Header("connection"), "close");
  // Exit status 0 shows the shutdown counted as normal, with ListenAndServe returning
  // ErrServerClosed().
  EXPECT_EQ(s.proc->Wait(10s), 0);
  EXPECT_THAT(s.proc->Stdout(), HasSubstr("shutdown done: http: Server closed\n"));
}

// A request that outlasts the deadline is left behind; the exit is still 0.
TEST(ServerShutdown, DeadlineCutsLongRequests) {
  // The shutdown deadline of 500 ms is far shorter than the 30 s request started below.
  auto s = startServer(true, {"--shutdown-ms=500"});
  auto slow = std::async(std::launch::async, [&] { return ts::Do(request(s, "/slow?ms=30000", Proto::kHttp1)); });
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(5s), 0);
  // The process must exit within about the deadline and not wait for the slow request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The cut request reaches curl as a failed transfer.
  EXPECT_NE(slow.get().curl_code, 0);
}

}  // namespace
}  // namespace pelorin::httpserver
