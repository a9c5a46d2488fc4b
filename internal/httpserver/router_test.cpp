/*
 * Tests Router, mostly through AsHandler, against two route tables. One has wildcard object routes
 * under /obj plus literal /list and /healthz; the other has a single /pub wildcard. Each handler
 * records its name and captured "key" into a Hit and replies 299, so a 299 proves a route ran, and
 * any other status came from the router itself. RouteTest checks which route and key a target
 * reaches; RouterReplyTest checks the router's own 301, 404 and 405 replies with their headers and
 * bodies. The remaining tests cover asterisk targets, route priority, wildcard naming and router
 * lifetime.
 */
#include "internal/httpserver/router.h"

#include <memory>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpserver/testing/recording_writer.h"

namespace pelorin::httpserver {
namespace {

using testutil::RecordingWriter;
using testutil::TestRequest;

// What the last routed request reached.
struct Hit {
  // Filled by recordTo's handlers; a test resets or recreates the Hit before each request so an
  // earlier request cannot leak into the check.
  std::string route;  // "" when no route handler ran
  std::string key;
  bool has_key = false;
};

// The lambda copies the Hit pointer and the name, so the Hit must outlive every request routed to
// this handler.
Handler recordTo(Hit* hit, std::string name) {
  return [hit, name](Request& req, ReplyWriter& w) -> boost::asio::awaitable<void> {
    hit->route = name;
    hit->key = std::string(req.PathValue("key"));
    // has_key reflects whether any path value was stored at all, which separates an empty wildcard
    // value from a literal route that stores none.
    hit->has_key = !req.path_values.empty();
    w.WriteHeader(299);  // a status no router reply uses
    co_return;
  };
}

// Every method of /obj has its own route, including HEAD; /list and /healthz have only GET, so
// HEAD on them exercises the GET fallback.
std::shared_ptr<Router> storeRouter(Hit* hit) {
  auto r = std::make_shared<Router>();
  r->Handle("PUT /obj/{key...}", recordTo(hit, "PUT obj"));
  r->Handle("GET /obj/{key...}", recordTo(hit, "GET obj"));
  r->Handle("HEAD /obj/{key...}", recordTo(hit, "HEAD obj"));
  r->Handle("DELETE /obj/{key...}", recordTo(hit, "DELETE obj"));
  r->Handle("GET /list", recordTo(hit, "GET list"));
  r->Handle("GET /healthz", recordTo(hit, "GET healthz"));
  return r;
}

std::shared_ptr<Router> publicRouter(Hit* hit) {
  auto r = std::make_shared<Router>();
  r->Handle("GET /pub/{key...}", recordTo(hit, "GET pub"));
  return r;
}

// Chooses which route table a case runs against.
enum class Listener { kStore, kPublic };

struct RouteCase {
  const char* name;
  Listener listener;
  const char* method;
  std::string target;
  int want_status;
  // The name recordTo was given; empty for cases where the router answers itself.
  const char* want_route;  // for 299: the route that ran
  std::string want_key;
};

class RouteTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, ReachesRouteWithKey) {
  const RouteCase& c = GetParam();
  Hit hit;
  // A fresh Hit and router per case, so no state carries over between cases.
  auto router = c.listener == Listener::kStore ? storeRouter(&hit) : publicRouter(&hit);
  TestRequest t(c.method, c.target);
  RecordingWriter w;
  testutil::Serve(AsHandler(router), t.req, w);

  // The body goes into the failure message because, for the router's own replies, it names the
  // reason (404, 405 or the redirect link).
  ASSERT_EQ(w.status(), c.want_status) << "body: " << w.body();
  // For the router's own replies, the only check is that no handler ran.
  if (c.want_status != 299) {
    EXPECT_EQ(hit.route, "") << "no route handler may run";
    return;
  }
  EXPECT_EQ(hit.route, c.want_route);
  std::string route = c.want_route;
  // Literal routes must store no path value, not even an empty one, while wildcard routes always
  // store one.
  EXPECT_EQ(hit.has_key, route.ends_with(" obj") || route.ends_with(" pub")) << "only wildcards capture";
  EXPECT_EQ(hit.key, c.want_key);
}

// Keys are decoded once from the raw text after the route's prefix. So "%2F" becomes "/" without
// splitting a segment, encoded "." and ".." survive cleaning, and "+" is kept. A bad escape leaves
// the whole key raw, a trailing slash stays in the key, and the query never joins it. Literal
// segments match after decoding ("/%6Fbj") but case-sensitively ("/OBJ" is 404), and each table
// ignores the other's routes.
const RouteCase kRouteCases[] = {
    {"plain_key", Listener::kStore, "GET", "/obj/a/b.txt", 299, "GET obj", "a/b.txt"},
    {"encoded_slash", Listener::kStore, "GET", "/obj/a%2Fb", 299, "GET obj", "a/b"},
    {"encoded_blank", Listener::kStore, "GET", "/obj/a%20b", 299, "GET obj", "a b"},
    {"plus_stays", Listener::kStore, "GET", "/obj/a+b", 299, "GET obj", "a+b"},
    {"utf8_key", Listener::kStore, "GET", "/obj/caf%C3%A9", 299, "GET obj", "caf\xC3\xA9"},
    {"trailing_slash_kept", Listener::kStore, "GET", "/obj/dir/", 299, "GET obj", "dir/"},
    {"encoded_dot_no_segment", Listener::kStore, "GET", "/obj/a/%2E/b", 299, "GET obj", "a/./b"},
    {"encoded_dotdot_reaches_handler", Listener::kStore, "GET", "/obj/a%2F..%2Fb", 299, "GET obj", "a/../b"},
    {"empty_key", Listener::kStore, "GET", "/obj/", 299, "GET obj", ""},
    {"encoded_literal_segment", Listener::kStore, "GET", "/%6Fbj/x", 299, "GET obj", "x"},
    {"bad_escape_in_key_kept_raw", Listener::kStore, "GET", "/obj/a%2Fb%zz", 299, "GET obj", "a%2Fb%zz"},
    {"decoded_once_only", Listener::kStore, "GET", "/obj/a%252F", 299, "GET obj", "a%2F"},
    {"query_not_in_key", Listener::kStore, "GET", "/obj/a?b=c", 299, "GET obj", "a"},
    {"put", Listener::kStore, "PUT", "/obj/a", 299, "PUT obj", "a"},
    {"delete", Listener::kStore, "DELETE", "/obj/a", 299, "DELETE obj", "a"},
    {"head_obj_own_route", Listener::kStore, "HEAD", "/obj/a", 299, "HEAD obj", "a"},
    {"head_healthz_served_by_get", Listener::kStore, "HEAD", "/healthz", 299, "GET healthz", ""},
    {"head_list_served_by_get", Listener::kStore, "HEAD", "/list", 299, "GET list", ""},
    {"list_with_query", Listener::kStore, "GET", "/list?prefix=a/b", 299, "GET list", ""},
    {"upper_case_literal", Listener::kStore, "GET", "/OBJ/x", 404, "", ""},
    {"pub_on_store", Listener::kStore, "GET", "/pub/a", 404, "", ""},
    {"pub_key", Listener::kPublic, "GET", "/pub/a/b?t=x", 299, "GET pub", "a/b"},
    {"head_pub_served_by_get", Listener::kPublic, "HEAD", "/pub/a", 299, "GET pub", "a"},
    {"obj_on_public", Listener::kPublic, "GET", "/obj/a", 404, "", ""},
};

// Each case's name becomes the test name, so names must be unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(Router, RouteTest, testing::ValuesIn(kRouteCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct ReplyCase {
  const char* name;
  Listener listener;
  const char* method;
  std::string target;
  int want_status;
  // Headers; nullptr means "must be absent".
  const char* want_location;
  // Expected Allow value in sorted order; nullptr when the reply must carry none.
  const char* want_allow;
  const char* want_type;
  std::string want_body;
};

class RouterReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(RouterReplyTest, AnswersItself) {
  const ReplyCase& c = GetParam();
  Hit hit;
  auto router = c.listener == Listener::kStore ? storeRouter(&hit) : publicRouter(&hit);
  TestRequest t(c.method, c.target);
  RecordingWriter w;
  // Setting this before Serve shows whether plainText removes headers the writer already holds.
  w.Header().Set("Content-Length", "5");  // stale length the plain replies must drop
  testutil::Serve(AsHandler(router), t.req, w);

  EXPECT_EQ(hit.route, "") << "no route handler may run";
  EXPECT_EQ(w.status(), c.want_status);
  // With nullptr the header must be missing. Otherwise a missing header compares as "<absent>", so
  // the failure shows that instead of throwing from value().
  auto expectHeader = [&](const char* name, const char* want) {
    auto got = w.header(name);
    if (want == nullptr) {
      EXPECT_FALSE(got.has_value()) << name << ": " << *got;
    } else {
      EXPECT_EQ(got.value_or("<absent>"), want) << name;
    }
  };
  expectHeader("Location", c.want_location);
  expectHeader("Allow", c.want_allow);
  expectHeader("Content-Type", c.want_type);
  // Only the plain-text replies must carry nosniff and drop the preset Content-Length; redirects
  // are not checked for these.
  if (c.want_status == 404 || c.want_status == 405) {
    expectHeader("X-Content-Type-Options", "nosniff");
    expectHeader("Content-Length", nullptr);
  }
  EXPECT_EQ(w.body(), c.want_body);
}

constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
const std::string kNotFound = "404 page not found\n";
const std::string kNotAllowed = "Method Not Allowed\n";

// Redirects keep the query, percent-encode only non-ASCII bytes and HTML-escape the href; HEAD
// gets the type without a body, and DELETE gets neither. Cleaning wins over method checks. A known
// path with an unknown method, including lower-case "get", is 405 with a sorted Allow list.
// Literal paths with an added slash or segment, and prefixes such as "/objx", are 404.
const ReplyCase kReplyCases[] = {
    // The missing final slash before a wildcard.
    {"obj_to_obj_slash", Listener::kStore, "GET", "/obj", 301, "/obj/", nullptr, kHTML,
     "<a href=\"/obj/\">Moved Permanently</a>.\n\n"},
    {"obj_keeps_query", Listener::kStore, "GET", "/obj?x=1", 301, "/obj/?x=1", nullptr, kHTML,
     "<a href=\"/obj/?x=1\">Moved Permanently</a>.\n\n"},
    {"obj_head_no_body", Listener::kStore, "HEAD", "/obj", 301, "/obj/", nullptr, kHTML, ""},
    {"obj_delete_no_type", Listener::kStore, "DELETE", "/obj", 301, "/obj/", nullptr, nullptr, ""},
    {"pub_to_pub_slash", Listener::kPublic, "GET", "/pub", 301, "/pub/", nullptr, kHTML,
     "<a href=\"/pub/\">Moved Permanently</a>.\n\n"},
    {"head_pub_via_get", Listener::kPublic, "HEAD", "/pub", 301, "/pub/", nullptr, kHTML, ""},
    // Cleaning.
    {"double_slash", Listener::kStore, "GET", "/obj/a//b?x=1", 301, "/obj/a/b?x=1", nullptr, kHTML,
     "<a href=\"/obj/a/b?x=1\">Moved Permanently</a>.\n\n"},
    {"dot_segment", Listener::kStore, "GET", "/obj/./a", 301, "/obj/a", nullptr, kHTML,
     "<a href=\"/obj/a\">Moved Permanently</a>.\n\n"},
    {"dotdot_segment", Listener::kStore, "GET", "/obj/a/../b", 301, "/obj/b", nullptr, kHTML,
     "<a href=\"/obj/b\">Moved Permanently</a>.\n\n"},
    {"dotdot_at_root", Listener::kStore, "GET", "/../list", 301, "/list", nullptr, kHTML,
     "<a href=\"/list\">Moved Permanently</a>.\n\n"},
    {"dotdot_to_root", Listener::kStore, "GET", "/list/..", 301, "/", nullptr, kHTML,
     "<a href=\"/\">Moved Permanently</a>.\n\n"},
    {"dotdot_to_obj_redirects_to_slash", Listener::kStore, "GET", "/obj/a/..", 301, "/obj/", nullptr, kHTML,
     "<a href=\"/obj/\">Moved Permanently</a>.\n\n"},
    {"escapes_written_once", Listener::kStore, "GET", "/obj//a%2Fb%20c", 301, "/obj/a%2Fb%20c", nullptr, kHTML,
     "<a href=\"/obj/a%2Fb%20c\">Moved Permanently</a>.\n\n"},
    {"non_ascii_encoded", Listener::kStore, "GET", "/obj//caf\xC3\xA9?q=\xE2\x82\xAC", 301,
     "/obj/caf%C3%A9?q=%E2%82%AC", nullptr, kHTML, "<a href=\"/obj/caf%C3%A9?q=%E2%82%AC\">Moved Permanently</a>.\n\n"},
    {"html_escaped_href", Listener::kStore, "GET", "/obj//a\"<b>'&c", 301, "/obj/a\"<b>'&c", nullptr, kHTML,
     "<a href=\"/obj/a&#34;&lt;b&gt;&#39;&amp;c\">Moved Permanently</a>.\n\n"},
    {"unclean_wrong_method_redirects_first", Listener::kStore, "POST", "/obj//a", 301, "/obj/a", nullptr, nullptr,
     ""},
    {"unclean_head", Listener::kStore, "HEAD", "/healthz/.", 301, "/healthz", nullptr, kHTML, ""},
    // Path known, method not.
    {"post_obj_key", Listener::kStore, "POST", "/obj/a", 405, nullptr, "DELETE, GET, HEAD, PUT", kText, kNotAllowed},
    {"post_obj_bare", Listener::kStore, "POST", "/obj", 405, nullptr, "DELETE, GET, HEAD, PUT", kText, kNotAllowed},
    {"post_healthz", Listener::kStore, "POST", "/healthz", 405, nullptr, "GET, HEAD", kText, kNotAllowed},
    {"lower_case_get", Listener::kStore, "get", "/list", 405, nullptr, "GET, HEAD", kText, kNotAllowed},
    {"put_list", Listener::kStore, "PUT", "/list", 405, nullptr, "GET, HEAD", kText, kNotAllowed},
    {"post_pub", Listener::kPublic, "POST", "/pub/a", 405, nullptr, "GET, HEAD", kText, kNotAllowed},
    {"delete_pub_bare", Listener::kPublic, "DELETE", "/pub", 405, nullptr, "GET, HEAD", kText, kNotAllowed},
    // Unknown paths.
    {"root", Listener::kStore, "GET", "/", 404, nullptr, nullptr, kText, kNotFound},
    {"list_slash", Listener::kStore, "GET", "/list/", 404, nullptr, nullptr, kText, kNotFound},
    {"healthz_slash", Listener::kStore, "GET", "/healthz/", 404, nullptr, nullptr, kText, kNotFound},
    {"list_below", Listener::kStore, "GET", "/list/a", 404, nullptr, nullptr, kText, kNotFound},
    {"objx", Listener::kStore, "GET", "/objx", 404, nullptr, nullptr, kText, kNotFound},
    {"post_unknown", Listener::kStore, "POST", "/nothing", 404, nullptr, nullptr, kText, kNotFound},
    {"head_unknown", Listener::kStore, "HEAD", "/nothing", 404, nullptr, nullptr, kText, kNotFound},
};

INSTANTIATE_TEST_SUITE_P(Router, RouterReplyTest, testing::ValuesIn(kReplyCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(RouterTest, AsteriskTargetIsBadRequest) {
  // Runs both HTTP/1.0 and HTTP/1.1 against the asterisk target; only 1.1 must get "Connection:
  // close".
  for (int minor : {0, 1}) {
    Hit hit;
    auto router = storeRouter(&hit);
    TestRequest t("OPTIONS", "*");
    t.req.proto_minor = minor;
    RecordingWriter w;
    testutil::Serve(AsHandler(router), t.req, w);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(hit.route, "");
    if (minor == 1) {
      EXPECT_EQ(w.header("Connection").value_or("<absent>"), "close");
    } else {
      EXPECT_FALSE(w.header("Connection").has_value()) << "HTTP/1.0 gets no Connection header";
    }
  }
}

TEST(RouterTest, AsteriskOverHTTP2ClosesToo) {
  Hit hit;
  auto router = storeRouter(&hit);
  TestRequest t("OPTIONS", "*");
  // Major version 2 takes the "proto_major > 1" branch, so HTTP/2 gets the header as well.
  t.req.proto_major = 2;
  t.req.proto_minor = 0;
  RecordingWriter w;
  testutil::Serve(AsHandler(router), t.req, w);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.header("Connection").value_or("<absent>"), "close");
}

TEST(RouterTest, LiteralRouteWinsOverWildcard) {
  Hit hit;
  Router r;
  r.Handle("GET /a/{rest...}", recordTo(&hit, "wild"));
  r.Handle("GET /a/b", recordTo(&hit, "literal"));
  r.Handle("GET /a/b/{rest...}", recordTo(&hit, "deeper"));
  struct {
    const char* target;
    const char* route;
    const char* value;
  } cases[] = {{"/a/b", "literal", ""}, {"/a/c", "wild", ""}, {"/a/b/c", "deeper", ""}, {"/a/bc/d", "wild", ""}};
  for (const auto& c : cases) {
    hit = Hit{};
    TestRequest t("GET", c.target);
    RecordingWriter w;
    // Calls Serve directly on a stack router, without AsHandler.
    testutil::RunAwait(r.Serve(t.req, w));
    EXPECT_EQ(hit.route, c.route) << c.target;
  }
}

TEST(RouterTest, WildcardNameIsThePatternsName) {
  Router r;
  std::string got;
  r.Handle("GET /f/{path...}", [&got](Request& req, ReplyWriter&) -> boost::asio::awaitable<void> {
    got = std::string(req.PathValue("path"));
    co_return;
  });
  // "%21" must reach the handler decoded as "!" under the pattern's own name "path".
  TestRequest t("GET", "/f/x/y%21");
  RecordingWriter w;
  testutil::RunAwait(r.Serve(t.req, w));
  EXPECT_EQ(got, "x/y!");
}

TEST(RouterTest, HandlerOutlivesCallersRouterReference) {
  Hit hit;
  Handler h = AsHandler(storeRouter(&hit));  // the only owner is now the handler
  TestRequest t("GET", "/healthz");
  RecordingWriter w;
  // storeRouter's shared_ptr was a temporary, so the request succeeds only if the handler itself
  // holds the router.
  testutil::Serve(h, t.req, w);
  EXPECT_EQ(hit.route, "GET healthz");
}

}  // namespace
}  // namespace pelorin::httpserver
