// The store listener's API over the real binary, once per protocol.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/e2e/node.h"

namespace pelorin::e2e {
namespace {

using testsupport::Do;
using testsupport::HttpResponse;
using testsupport::TempDir;

// One running node serves every test of both protocol runs. The suite starts it once, and each
// test builds its keys with K or a protocol-tagged prefix, so the two runs never touch each
// other's objects.
class StoreAPITest : public testing::TestWithParam<bool> {
 protected:
  // Statics live on the heap because gtest's suite hooks are static. TearDownTestSuite frees them
  // only after the node has exited.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    cfg_ = new NodeConfig(DefaultConfig(dir_->Path("root")));
    node_ = StartNode(*cfg_).release();
  }
  static void TearDownTestSuite() {
    // SIGTERM asks for a graceful stop. The node must exit with status 0 within 15 s, or the whole
    // suite fails.
    node_->Signal(SIGTERM);
    EXPECT_EQ(node_->Wait(std::chrono::seconds(15)), 0);
    delete node_;
    delete cfg_;
    delete dir_;
  }

  bool h2() const { return GetParam(); }
  std::string root() const { return dir_->Path("root"); }
  // A key unique to this test and protocol.
  std::string K(const std::string& name) const {
    // For example, K("dir/obj.txt") gives "h2-dir/obj.txt" under HTTP/2 and "h1-dir/obj.txt" under
    // HTTP/1.1, which are separate files under the shared root.
    return (h2() ? "h2-" : "h1-") + name;
  }

  HttpResponse Req(const std::string& method, const std::string& target, const std::string& body = "",
                   std::vector<std::string> headers = {}) const {
    // Every request carries the test client certificate through StoreRequest. Only PUT sets
    // send_body, so the body-less PUT in EmptyAndChunkedObjects also goes out as an upload.
    auto r = StoreRequest(cfg_->port, method, target, h2());
    r.body = body;
    r.send_body = method == "PUT";
    r.headers = std::move(headers);
    HttpResponse resp = Do(r);
    // A transport failure or a wrong negotiated version fails the test, but the response is still
    // returned so the caller's checks also run. The expected version is 20 for HTTP/2 and 11 for
    // HTTP/1.1.
    EXPECT_EQ(resp.curl_code, 0) << resp.error;
    EXPECT_EQ(resp.http_version, h2() ? 20 : 11);
    return resp;
  }

  static TempDir* dir_;
  static NodeConfig* cfg_;
  static testsupport::Process* node_;
};

TempDir* StoreAPITest::dir_ = nullptr;
NodeConfig* StoreAPITest::cfg_ = nullptr;
testsupport::Process* StoreAPITest::node_ = nullptr;

TEST_P(StoreAPITest, ObjectLifecycle) {
  const std::string key = K("dir/obj.txt");
  // The uploaded Content-Type is not kept: the GET below reports a sniffed type instead, and the
  // PUT reply itself has no Content-Type.
  HttpResponse r = Req("PUT", "/obj/" + key, "hello, object", {"Content-Type: application/x-ignored"});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  // The object lands at root/key on disk, so the key, slash included, becomes a relative file
  // path.
  EXPECT_EQ(testsupport::ReadFile(root() + "/" + key), "hello, object");

  r = Req("GET", "/obj/" + key);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello, object");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");  // sniffed: no type is stored
  EXPECT_EQ(r.Header("Content-Length"), "13");
  EXPECT_TRUE(r.HasHeader("Date"));

  r = Req("HEAD", "/obj/" + key);
  EXPECT_EQ(r.status, 200);
  // Unlike the GET reply, the HEAD reply gives the size in X-Size and sends neither Content-Length
  // nor ETag.
  EXPECT_EQ(r.Header("X-Size"), "13");
  EXPECT_TRUE(r.HasHeader("Last-Modified"));
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  EXPECT_FALSE(r.HasHeader("ETag"));

  // A Range header changes nothing: the whole object.
  r = Req("GET", "/obj/" + key, "", {"Range: bytes=0-1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello, object");

  r = Req("DELETE", "/obj/" + key);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // After the delete, GET returns the JSON not-found body and HEAD returns 404. A second DELETE
  // still gets 204, so deleting a missing key counts as success.
  EXPECT_EQ(Req("GET", "/obj/" + key).body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(Req("HEAD", "/obj/" + key).status, 404);
  EXPECT_EQ(Req("DELETE", "/obj/" + key).status, 204);
}

TEST_P(StoreAPITest, EmptyAndChunkedObjects) {
  EXPECT_EQ(Req("PUT", "/obj/" + K("empty")).status, 201);
  HttpResponse r = Req("HEAD", "/obj/" + K("empty"));
  // The empty PUT created a zero-byte object. Its GET has Content-Length 0 and no Content-Type at
  // all.
  EXPECT_EQ(r.Header("X-Size"), "0");
  r = Req("GET", "/obj/" + K("empty"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_FALSE(r.HasHeader("Content-Type"));

  auto put = StoreRequest(cfg_->port, "PUT", "/obj/" + K("chunked"), h2());
  // A 3000-byte chunked upload of the test pattern. Comparing the last byte with PatternByte(2999)
  // catches a truncated or shifted body.
  put.upload_size = 3000;
  put.chunked_upload = true;
  EXPECT_EQ(Do(put).status, 201);
  r = Req("GET", "/obj/" + K("chunked"));
  ASSERT_EQ(r.body.size(), 3000u);
  EXPECT_EQ(r.body[2999], testsupport::PatternByte(2999));
  // Larger than the HTTP/1.1 reply buffer (2048): chunked, no length; it
  // fits the HTTP/2 one (4096).
  if (h2()) {
    EXPECT_EQ(r.Header("Content-Length"), "3000");
  } else {
    EXPECT_FALSE(r.HasHeader("Content-Length"));
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  }
}

TEST_P(StoreAPITest, ListOrderAndPrefixes) {
  const std::string p = std::string("list-") + (h2() ? "h2" : "h1");
  // Before storage, %20 in the target becomes a blank in the key, so the node stores "a b". The
  // expected list puts p/a/b first, even though '/' sorts after ' ', '+' and '.' byte by byte.
  // That means names are ordered one path component at a time, and everything under directory a
  // comes before the siblings whose names extend "a".
  for (const std::string k : {"/a/b", "/a.txt", "/a0", "/a%20b", "/a+b"}) {
    ASSERT_EQ(Req("PUT", "/obj/" + p + k, "x").status, 201);
  }
  EXPECT_EQ(Req("GET", "/list?prefix=" + p + "/").body,
            "{\"keys\":[\"" + p + "/a/b\",\"" + p + "/a b\",\"" + p + "/a+b\",\"" + p + "/a.txt\",\"" + p +
                "/a0\"]}\n");
  // "+" is a blank in the query; a literal plus is %2B.
  EXPECT_EQ(Req("GET", "/list?prefix=" + p + "/a+").body, "{\"keys\":[\"" + p + "/a b\"]}\n");
  // With prefix given twice, only the first one, a literal plus, is used. The second, zzz, would
  // match nothing.
  EXPECT_EQ(Req("GET", "/list?prefix=" + p + "/a%2B&prefix=zzz").body, "{\"keys\":[\"" + p + "/a+b\"]}\n");
  const HttpResponse none = Req("GET", "/list?prefix=nothing-here");
  // An empty match is still a JSON object with an empty keys array, served with the JSON content
  // type.
  EXPECT_EQ(none.body, "{\"keys\":[]}\n");
  EXPECT_EQ(none.Header("Content-Type"), "application/json");
}

TEST_P(StoreAPITest, ReadAndDeleteFailuresAreNotSuccesses) {
  const std::string d = K("adir");
  // Creating adir/inner makes adir a directory on disk. Reading or deleting adir as an object is
  // therefore a storage failure (500), not "not found", and the failed delete leaves adir/inner in
  // place.
  ASSERT_EQ(Req("PUT", "/obj/" + d + "/inner", "x").status, 201);
  HttpResponse r = Req("GET", "/obj/" + d);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"get failed\"}\n");
  r = Req("DELETE", "/obj/" + d);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"delete failed\"}\n");
  EXPECT_TRUE(std::filesystem::exists(root() + "/" + d + "/inner"));

  // Below an object, as if it were a directory: storage fails, not "missing".
  const std::string f = K("afile");
  ASSERT_EQ(Req("PUT", "/obj/" + f, "x").status, 201);
  r = Req("PUT", "/obj/" + f + "/below", "y");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"put failed\"}\n");
  // HEAD on the failing key gets the same 500, but with an empty body.
  r = Req("HEAD", "/obj/" + f + "/below");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Req("GET", "/obj/" + f + "/below").body, "{\"error\":\"get failed\"}\n");
  // The failed PUT below afile left the existing object's contents unchanged.
  EXPECT_EQ(testsupport::ReadFile(root() + "/" + f), "x");
}

TEST_P(StoreAPITest, Health) {
  HttpResponse r = Req("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  // Only the start and the tail of the report are matched, because the disk_free figure differs
  // from run to run.
  EXPECT_EQ(r.body.rfind("{\"accept_writes\":true,\"disk_free\":", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(",\"ok\":true,\"version\":\"0.22.0\"}\n"), std::string::npos) << r.body;
  // The free-space figure moves while other writers run; retry until two
  // neighbouring reports have the same length.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const HttpResponse head = Req("HEAD", "/healthz");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("Content-Type"), "application/json");
    const std::size_t get_len = Req("GET", "/healthz").body.size();
    // On the fifth attempt the lengths are compared whatever they are, so a mismatch that persists
    // still fails the test instead of ending the loop silently.
    if (head.Header("Content-Length") == std::to_string(get_len) || attempt == 4) {
      EXPECT_EQ(head.Header("Content-Length"), std::to_string(get_len));
      break;
    }
  }
}

// The guard's and the router's own replies.
struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  long status;
  const char* body;
  const char* header;  // "name: value" that must be present, or ""
};

// Each row is one request answered by the request checks or the router rather than a storage
// handler. The 400 cases apply even to unrouted paths and to query strings. Redirects clean the
// path but keep the query. Method names are case-sensitive. "..." is an ordinary key that reaches
// the handler and gets 404.
const RouteCase kRouteCases[] = {
    {"dotdot", "GET", "/obj/a/../b", 400, "{\"error\":\"invalid key\"}\n", "content-type: application/json"},
    {"encoded_dotdot", "GET", "/obj/%2e%2e/b", 400, "{\"error\":\"invalid key\"}\n", ""},
    {"backslashes", "GET", "/obj/a%5C..%5Cb", 400, "{\"error\":\"invalid key\"}\n", ""},
    {"unrouted_dotdot", "GET", "/x/../y", 400, "{\"error\":\"invalid key\"}\n", ""},
    {"bad_escape_in_query", "GET", "/list?prefix=%", 400, "{\"error\":\"invalid key\"}\n", ""},
    {"dotdot_in_query", "GET", "/healthz?x=a/../b", 400, "{\"error\":\"invalid key\"}\n", ""},
    {"empty_key", "GET", "/obj/", 400, "{\"error\":\"invalid key\"}\n", ""},
    {"three_dots_reach_handler", "GET", "/obj/...", 404, "{\"error\":\"not found\"}\n", ""},
    {"obj_redirect", "GET", "/obj", 301, "<a href=\"/obj/\">Moved Permanently</a>.\n\n", "location: /obj/"},
    {"unclean_redirect", "GET", "/obj/a//b?x=1", 301, "<a href=\"/obj/a/b?x=1\">Moved Permanently</a>.\n\n",
     "location: /obj/a/b?x=1"},
    {"redirect_head_no_body", "HEAD", "/obj/./a", 301, "", "content-type: text/html; charset=utf-8"},
    {"method_not_allowed", "POST", "/obj/a", 405, "Method Not Allowed\n", "allow: DELETE, GET, HEAD, PUT"},
    {"health_post", "POST", "/healthz", 405, "Method Not Allowed\n", "allow: GET, HEAD"},
    {"lower_case_method", "get", "/list", 405, "Method Not Allowed\n", "x-content-type-options: nosniff"},
    {"not_found", "GET", "/", 404, "404 page not found\n", "content-type: text/plain; charset=utf-8"},
    {"trailing_slash", "GET", "/list/", 404, "404 page not found\n", ""},
    {"pub_on_store", "GET", "/pub/a", 404, "404 page not found\n", ""},
};

TEST_P(StoreAPITest, RouterReplies) {
  for (const RouteCase& c : kRouteCases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Req(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The expected header is split at its first ": " into a name and a value. A row with an empty
    // header checks only status and body.
    const std::string_view h = c.header;
    if (!h.empty()) {
      const auto colon = h.find(": ");
      EXPECT_EQ(r.Header(h.substr(0, colon)), std::string(h.substr(colon + 2)));
    }
  }
}

// false runs HTTP/1.1 and true runs HTTP/2. The name lambda labels the runs http1 and h2.
INSTANTIATE_TEST_SUITE_P(Protocols, StoreAPITest, testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("h2") : std::string("http1"); });

// A node of its own with writes refused. A PUT gets 503 even for /obj/, which the router cases
// show is otherwise a 400 invalid key, so the write check comes before key validation. Both
// protocols are tried.
TEST(StoreAPIRefusingWritesTest, PutGets503BeforeTheKeyIsLookedAt) {
  TempDir dir;
  NodeConfig cfg = DefaultConfig(dir.Path("root"));
  cfg.env["PELORIN_STORE_ACCEPT_WRITES"] = "false";
  auto node = StartNode(cfg);
  for (const bool h2 : {false, true}) {
    for (const char* target : {"/obj/k", "/obj/"}) {
      auto r = StoreRequest(cfg.port, "PUT", target, h2);
      r.body = "x";
      const HttpResponse resp = Do(r);
      EXPECT_EQ(resp.status, 503);
      EXPECT_EQ(resp.body, "{\"error\":\"node not accepting writes\"}\n");
    }
  }
  const HttpResponse health = Do(StoreRequest(cfg.port, "GET", "/healthz", false));
  EXPECT_EQ(health.body.rfind("{\"accept_writes\":false,", 0), 0u);
  // Without its root the report leaves the disk members out.
  std::filesystem::remove_all(dir.Path("root"));
  EXPECT_EQ(Do(StoreRequest(cfg.port, "GET", "/healthz", true)).body,
            "{\"accept_writes\":false,\"ok\":true,\"version\":\"0.22.0\"}\n");
  // This test stops its own node. It must still exit with status 0 after its root has been
  // removed.
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(std::chrono::seconds(15)), 0);
}

}  // namespace
}  // namespace pelorin::e2e
