// The public read listener over the real binary, with tokens minted by the
// shipped token tool, once per protocol.
#include <csignal>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/e2e/node.h"

namespace pelorin::e2e {
namespace {

using testsupport::Do;
using testsupport::HttpResponse;
using testsupport::TempDir;
using testsupport::TestCerts;

// Runs the token tool and returns its standard output without the line end.
std::string tokenTool(const std::vector<std::string>& args) {
  // The tool must exit with status 0 within 10 s or the calling test fails. Its output is returned
  // either way, minus one trailing newline.
  auto p = testsupport::Process::Start(testsupport::TokenBinary(), {}, args);
  EXPECT_EQ(p->Wait(std::chrono::seconds(10)), 0) << p->Stderr();
  std::string out = p->Stdout();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The token covers key, with exp as a Unix time in seconds. It is signed by the named issuer key
// from the test certificates.
std::string mint(const std::string& key, long long exp, const std::string& issuer = "token-issuer.pem") {
  return tokenTool({"mint", TestCerts().Path(issuer), key, "--exp", std::to_string(exp)});
}

class PublicReadTest : public testing::TestWithParam<bool> {
 protected:
  // One node with both listeners serves the suite. The node checks tokens against the public key
  // the tool derives from token-issuer.pem, so tokens signed with other-token-issuer.pem must be
  // refused.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    cfg_ = new NodeConfig(DefaultConfig(dir_->Path("root")));
    cfg_->public_port = testsupport::FreePort();
    cfg_->env["PELORIN_STORE_PUBLIC_ADDR"] = "127.0.0.1:" + std::to_string(cfg_->public_port);
    // The key file ends in a line feed, as editors leave it.
    testsupport::WriteFile(dir_->Path("read.pub"), tokenTool({"pubkey", TestCerts().Path("token-issuer.pem")}) + "\n");
    cfg_->env["PELORIN_STORE_READ_PUB"] = dir_->Path("read.pub");
    node_ = StartNode(*cfg_).release();
    // The fixture object is written over the store listener, using HTTP/1.1 and the client
    // certificate, before any test reads it through the public listener.
    auto put = StoreRequest(cfg_->port, "PUT", "/obj/pub/hello.txt", false);
    put.body = "public hello";
    EXPECT_EQ(Do(put).status, 201);
  }
  static void TearDownTestSuite() {
    node_->Signal(SIGTERM);
    EXPECT_EQ(node_->Wait(std::chrono::seconds(15)), 0);
    // After shutdown, the log must hold the public listener's start record with the configured
    // address, matched exactly once the time is removed.
    const auto records = RecordsWithoutTime(node_->Stdout());
    EXPECT_NE(std::find(records.begin(), records.end(),
                        R"({"level":"INFO","msg":"store public read listener","addr":")" +
                            cfg_->env["PELORIN_STORE_PUBLIC_ADDR"] + "\"}"),
              records.end())
        << node_->Stdout();
    delete node_;
    delete cfg_;
    delete dir_;
  }

  // A request to the public listener, without a client certificate.
  HttpResponse Get(const std::string& target, const std::string& method = "GET") const {
    testsupport::HttpRequest r;
    r.method = method;
    r.url = "https://localhost:" + std::to_string(cfg_->public_port) + target;
    r.http2 = GetParam();
    r.ca = TestCerts().Path("ca.pem");
    HttpResponse resp = Do(r);
    EXPECT_EQ(resp.curl_code, 0) << resp.error;
    EXPECT_EQ(resp.http_version, GetParam() ? 20 : 11);
    return resp;
  }

  // Five minutes after now, far longer than any test here runs.
  static long long later() { return static_cast<long long>(std::time(nullptr)) + 300; }

  static TempDir* dir_;
  static NodeConfig* cfg_;
  static testsupport::Process* node_;
};

TempDir* PublicReadTest::dir_ = nullptr;
NodeConfig* PublicReadTest::cfg_ = nullptr;
testsupport::Process* PublicReadTest::node_ = nullptr;

TEST_P(PublicReadTest, ValidTokenFetchesItsObject) {
  const std::string token = mint("pub/hello.txt", later());
  HttpResponse r = Get("/pub/pub/hello.txt?t=" + token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "public hello");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");

  r = Get("/pub/pub/hello.txt?t=" + token, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_P(PublicReadTest, Refusals) {
  // other_exp differs from good only in its expiry, by one second. tampered_expiry joins other_exp
  // up to its first '.' with good from its first '.' on, so the token's parts come from two
  // different tokens.
  const std::string good = mint("pub/hello.txt", later());
  const std::string other_exp = mint("pub/hello.txt", later() + 1);
  struct Case {
    const char* name;
    std::string target;
    long status;
    const char* body;
  };
  // invalid_key_before_token shows that key validation (400) comes before the token check, even
  // with a valid token. missing_object_without_token shows that without a valid token a missing
  // object is a 403, not a 404. first_token_counts shows that only the first t parameter is read.
  const Case cases[] = {
      {"missing_token", "/pub/pub/hello.txt", 403, "{\"error\":\"forbidden\"}\n"},
      {"token_for_other_key", "/pub/pub/hello.txt?t=" + mint("pub/other", later()), 403,
       "{\"error\":\"forbidden\"}\n"},
      {"tampered_expiry", "/pub/pub/hello.txt?t=" + other_exp.substr(0, other_exp.find('.')) +
                              good.substr(good.find('.')),
       403, "{\"error\":\"forbidden\"}\n"},
      {"expired", "/pub/pub/hello.txt?t=" + mint("pub/hello.txt", std::time(nullptr) - 5), 403,
       "{\"error\":\"forbidden\"}\n"},
      {"other_issuer", "/pub/pub/hello.txt?t=" + mint("pub/hello.txt", later(), "other-token-issuer.pem"), 403,
       "{\"error\":\"forbidden\"}\n"},
      {"invalid_key_before_token", "/pub/?t=" + good, 400, "{\"error\":\"invalid key\"}\n"},
      {"traversal", "/pub/a/%2e%2e/b", 400, "{\"error\":\"invalid key\"}\n"},
      {"missing_object", "/pub/pub/missing?t=" + mint("pub/missing", later()), 404,
       "{\"error\":\"not found\"}\n"},
      {"missing_object_without_token", "/pub/pub/missing", 403, "{\"error\":\"forbidden\"}\n"},
      {"first_token_counts", "/pub/pub/hello.txt?t=" + mint("pub/other", later()) + "&t=" + good, 403,
       "{\"error\":\"forbidden\"}\n"},
      // Any storage failure, not only a missing object, is "not found" here.
      {"directory_key", "/pub/pub?t=" + mint("pub", later()), 404, "{\"error\":\"not found\"}\n"},
      {"store_routes_absent", "/obj/pub/hello.txt", 404, "404 page not found\n"},
      {"pub_redirect", "/pub", 301, "<a href=\"/pub/\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// A client limited to TLS 1.2 cannot connect. The node then logs a handshake error naming the
// loopback client.
TEST_P(PublicReadTest, Tls12IsRefused) {
  testsupport::HttpRequest r;
  r.url = "https://localhost:" + std::to_string(cfg_->public_port) + "/pub/pub/hello.txt";
  r.http2 = GetParam();
  r.ca = TestCerts().Path("ca.pem");
  r.tls12_only = true;
  EXPECT_NE(Do(r).curl_code, 0);
  EXPECT_TRUE(node_->WaitForOutput("http: TLS handshake error from 127.0.0.1:", std::chrono::seconds(5), true));
}

INSTANTIATE_TEST_SUITE_P(Protocols, PublicReadTest, testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("h2") : std::string("http1"); });

// A key file that does not hold a usable key still lets the node start. Every token then fails to
// verify, so even a freshly minted token gets 403.
TEST(PublicReadBadKeyTest, EveryReadIsForbidden) {
  TempDir dir;
  NodeConfig cfg = DefaultConfig(dir.Path("root"));
  cfg.public_port = testsupport::FreePort();
  cfg.env["PELORIN_STORE_PUBLIC_ADDR"] = "127.0.0.1:" + std::to_string(cfg.public_port);
  testsupport::WriteFile(dir.Path("read.pub"), "this is not a key=");
  cfg.env["PELORIN_STORE_READ_PUB"] = dir.Path("read.pub");
  auto node = StartNode(cfg);
  testsupport::HttpRequest r;
  r.url = "https://localhost:" + std::to_string(cfg.public_port) + "/pub/k?t=" +
          mint("k", static_cast<long long>(std::time(nullptr)) + 60);
  r.ca = TestCerts().Path("ca.pem");
  const HttpResponse resp = Do(r);
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body, "{\"error\":\"forbidden\"}\n");
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(std::chrono::seconds(15)), 0);
}

}  // namespace
}  // namespace pelorin::e2e
