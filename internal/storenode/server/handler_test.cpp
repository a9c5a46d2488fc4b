/*
 * Tests the object API and health routes against a programmable in-memory backend. HandlerTest::Do
 * builds a fresh handler from the current backend_ and opts_ for every request, so a test may
 * change either between calls. Each reply is captured by a RecordingWriter. A parameterised table
 * checks every failure status and JSON body. Single tests cover what Put receives, streaming and
 * commit behaviour on GET, HEAD headers, delete and list rules, and the usage arithmetic behind
 * the health report.
 */
#include "internal/storenode/server/handler.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "internal/httpserver/testing/recording_writer.h"
#include "internal/storenode/server/health.h"
#include "internal/storenode/server/reply.h"

namespace pelorin::storenode::server {
namespace {

using httpserver::testutil::RecordingWriter;
using httpserver::testutil::Serve;
using httpserver::testutil::TestRequest;

// Programmed outcomes per key; a missing entry means "not found" (wrapped
// twice, as a real backend might).
class FakeBackend : public storage::Backend {
 public:
  // One programmed object: the pieces its reader returns, whether reading ends in an error, and
  // what Stat reports for it.
  struct Object {
    std::deque<std::string> reads;  // pieces handed out by the reader, in order
    bool fail_after_reads = false;  // then a read error instead of the end
    storage::ObjectInfo info;
    base::Error stat_err;
  };
  // std::less<> allows find with the string_view keys the backend methods receive, without
  // building a std::string.
  std::map<std::string, Object, std::less<>> objects;
  // An empty error means success, so by default every call succeeds and only objects decides
  // whether Get and Stat find a key.
  base::Error get_err, put_err, delete_err, list_err;
  std::vector<std::string> list_keys;
  // What Put saw.
  mutable std::string put_key, put_body, put_type;
  // Stays at -2 until Put records a size. Both fields are mutable because Put is const.
  mutable std::int64_t put_size = -2;
  // Incremented by Put, Get, Stat, Delete and List but not by PresignGet. A value of 0 therefore
  // shows that the handler made no backend call.
  mutable int calls = 0;

  // Nests the not-found error two layers deep. The rows get_missing, head_missing and
  // delete_missing_reported_as_error pass only if the handler's check looks through both layers.
  static base::Error NotFound() {
    const base::Error once = base::Error::Wrap(storage::ErrObjectNotFound(), "x: storage: object not found");
    return base::Error::Wrap(once, "y: " + once.text());
  }

  // Reads the source in 7-byte chunks until a 0-byte read. The 11-byte "hello world" body thus
  // takes two full reads and one of 4. A read error is returned before put_err is consulted.
  boost::asio::awaitable<base::Error> Put(const base::RequestContext&, std::string_view key, base::AsyncReader& src,
                                          std::int64_t size, std::string_view ct) const override {
    ++calls;
    put_key = key, put_size = size, put_type = ct;
    std::byte buf[7];
    for (;;) {
      auto [n, err] = co_await src.Read(buf);
      if (err) co_return err;
      if (n == 0) break;
      put_body.append(reinterpret_cast<const char*>(buf), n);
    }
    co_return put_err;
  }

  // Each Read call returns the next stored piece whole. Once the pieces run out, it returns end of
  // data, or an error when fail_after_reads is set.
  class Reader : public base::Reader {
   public:
    // Takes the Object by value, so each Get drains its own copy. The stored object keeps its
    // pieces for later requests in the same test.
    explicit Reader(Object o) : o_(std::move(o)) {}
    base::Result<std::size_t> Read(std::span<std::byte> buf) override {
      if (o_.reads.empty()) {
        if (o_.fail_after_reads) return {0, base::Error::New("read /r/k: is a directory")};
        return {0, {}};
      }
      std::string piece = std::move(o_.reads.front());
      o_.reads.pop_front();
      std::memcpy(buf.data(), piece.data(), piece.size());
      return {piece.size(), {}};
    }

   private:
    Object o_;
  };

  // get_err overrides every key. Otherwise an absent key gives the doubly wrapped not-found error.
  base::Result<std::unique_ptr<base::Reader>> Get(const base::RequestContext&, std::string_view key) const override {
    ++calls;
    if (get_err) return {nullptr, get_err};
    auto it = objects.find(key);
    if (it == objects.end()) return {nullptr, NotFound()};
    return {std::make_unique<Reader>(it->second), {}};
  }

  // Stat consults only objects and ignores get_err. head_failed therefore sets stat_err on
  // objects["k"], which also creates that entry.
  base::Result<storage::ObjectInfo> Stat(const base::RequestContext&, std::string_view key) const override {
    ++calls;
    auto it = objects.find(key);
    if (it == objects.end()) return {{}, NotFound()};
    if (it->second.stat_err) return {{}, it->second.stat_err};
    return {it->second.info, {}};
  }

  // Ignores the key: any delete succeeds unless delete_err is set.
  base::Error Delete(const base::RequestContext&, std::string_view) const override {
    ++calls;
    return delete_err;
  }

  // Ignores the prefix and returns list_keys, which is empty until a test fills it.
  base::Result<std::vector<std::string>> List(const base::RequestContext&, std::string_view) const override {
    ++calls;
    if (list_err) return {{}, list_err};
    return {list_keys, {}};
  }

  base::Result<std::string> PresignGet(const base::RequestContext&, std::string_view,
                                       std::chrono::nanoseconds) const override {
    return {{}, base::Error::New("fake: not supported")};
  }
};


class HandlerTest : public testing::Test {
 protected:
  FakeBackend backend_;
  Options opts_{.Root = "", .AcceptWrites = true};

  // Copies opts_ into a new handler on every call. The content length is the body's byte count,
  // and Content-Type is set only when one is given, so an empty argument means the header is
  // absent.
  std::unique_ptr<RecordingWriter> Do(const std::string& method, const std::string& target,
                                      const std::string& body = "", const std::string& content_type = "") {
    const httpserver::Handler h = Handler(backend_, opts_);
    TestRequest tr(method, target, body);
    tr.req.content_length = static_cast<std::int64_t>(body.size());
    if (!content_type.empty()) tr.req.headers.Set("Content-Type", content_type);
    auto w = std::make_unique<RecordingWriter>();
    Serve(h, tr.req, *w);
    return w;
  }
};

// A plain error that does not wrap not-found, so each handler must map it to 500.
const base::Error kDiskErr = base::Error::New("storage: open: open /r/k: permission denied");

// Every failure row of the object API: status and JSON body.
struct FailureCase {
  const char* name;
  const char* method;
  const char* target;
  // May be null when the default fake already produces the failure.
  std::function<void(FakeBackend&, Options&)> setup;
  int want_status;
  // An empty want_body means the reply must have no body, and its Content-Type is then left
  // unchecked.
  const char* want_body;  // "" for none
};

class FailureTableTest : public HandlerTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTableTest, Replies) {
  const auto& c = GetParam();
  if (c.setup) c.setup(backend_, opts_);
  // Only PUT sends a body ("data"), so the refused and failed PUT rows exercise a real upload.
  auto w = Do(c.method, c.target, std::string(c.method) == "PUT" ? "data" : "");
  EXPECT_EQ(w->status(), c.want_status);
  EXPECT_EQ(w->body(), c.want_body);
  // Content-Type is checked only for rows with a JSON body, because HEAD failures reply with a
  // bare status.
  if (*c.want_body) {
    EXPECT_EQ(w->header("Content-Type"), "application/json");
  }
}

// The "/obj/" rows carry an empty key. The first row refuses writes as well, which shows that the
// write check wins over key validation (503, not 400).
INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTableTest,
    testing::Values(
        FailureCase{"put_refused_before_key", "PUT", "/obj/",
                    [](FakeBackend&, Options& o) { o.AcceptWrites = false; }, 503,
                    "{\"error\":\"node not accepting writes\"}\n"},
        FailureCase{"put_invalid_key", "PUT", "/obj/", nullptr, 400, "{\"error\":\"invalid key\"}\n"},
        FailureCase{"get_invalid_key", "GET", "/obj/", nullptr, 400, "{\"error\":\"invalid key\"}\n"},
        FailureCase{"head_invalid_key", "HEAD", "/obj/", nullptr, 400, "{\"error\":\"invalid key\"}\n"},
        FailureCase{"delete_invalid_key", "DELETE", "/obj/", nullptr, 400, "{\"error\":\"invalid key\"}\n"},
        FailureCase{"put_failed", "PUT", "/obj/k", [](FakeBackend& b, Options&) { b.put_err = kDiskErr; }, 500,
                    "{\"error\":\"put failed\"}\n"},
        FailureCase{"get_missing", "GET", "/obj/k", nullptr, 404, "{\"error\":\"not found\"}\n"},
        FailureCase{"get_failed", "GET", "/obj/k", [](FakeBackend& b, Options&) { b.get_err = kDiskErr; }, 500,
                    "{\"error\":\"get failed\"}\n"},
        FailureCase{"head_missing", "HEAD", "/obj/k", nullptr, 404, ""},
        FailureCase{"head_failed", "HEAD", "/obj/k",
                    [](FakeBackend& b, Options&) { b.objects["k"].stat_err = kDiskErr; }, 500, ""},
        FailureCase{"list_failed", "GET", "/list", [](FakeBackend& b, Options&) { b.list_err = kDiskErr; }, 500,
                    "{\"error\":\"list failed\"}\n"},
        FailureCase{"delete_failed", "DELETE", "/obj/k",
                    [](FakeBackend& b, Options&) {
                      // Any delete error other than not-found, whatever its text, must give 500.
                      b.delete_err = base::Error::New("storage: remove: remove /r/k: directory not empty");
                    },
                    500, "{\"error\":\"delete failed\"}\n"},
        FailureCase{"delete_missing_reported_as_error", "DELETE", "/obj/k",
                    [](FakeBackend& b, Options&) { b.delete_err = FakeBackend::NotFound(); }, 204, ""}),
    [](const auto& i) { return std::string(i.param.name); });

// No backend method may run at all, not even Put with a body it would have to read.
TEST_F(HandlerTest, RefusedPutReadsNothing) {
  opts_.AcceptWrites = false;
  auto w = Do("PUT", "/obj/k", "data");
  EXPECT_EQ(w->status(), 503);
  EXPECT_EQ(backend_.calls, 0);
}

// The key arrives decoded, with %2F turned into "/". A successful PUT sends neither a body nor a
// Content-Type header.
TEST_F(HandlerTest, PutHandsOverBodyLengthAndType) {
  auto w = Do("PUT", "/obj/a%2Fb", "hello world", "text/x-test");
  EXPECT_EQ(w->status(), 201);
  EXPECT_EQ(w->body(), "");
  EXPECT_FALSE(w->header("Content-Type"));
  EXPECT_EQ(backend_.put_key, "a/b");
  EXPECT_EQ(backend_.put_body, "hello world");
  EXPECT_EQ(backend_.put_size, 11);
  EXPECT_EQ(backend_.put_type, "text/x-test");
}

TEST_F(HandlerTest, PutWithoutContentTypePassesEmptyText) {
  // The field is preset so that the empty expectation proves Put overwrote it with the absent
  // header's empty text.
  backend_.put_type = "unset";
  EXPECT_EQ(Do("PUT", "/obj/k", "x")->status(), 201);
  EXPECT_EQ(backend_.put_type, "");
}

TEST_F(HandlerTest, GetStreamsAndSetsKnownTypeOnly) {
  auto& o = backend_.objects["k"];
  // The two pieces arrive as one body, "abcdef", and no Content-Length is set because the body is
  // streamed.
  o.reads = {"abc", "def"};
  o.info.ContentType = "image/x-test";
  auto w = Do("GET", "/obj/k");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), "abcdef");
  EXPECT_EQ(w->header("Content-Type"), "image/x-test");
  EXPECT_FALSE(w->header("Content-Length"));

  // The Stat failure leaves the body intact and only removes Content-Type.
  backend_.objects["k"].stat_err = kDiskErr;  // the body still arrives, untyped
  w = Do("GET", "/obj/k");
  EXPECT_EQ(w->body(), "abcdef");
  EXPECT_FALSE(w->header("Content-Type"));
}

TEST_F(HandlerTest, ReadFailureBeforeCommitIsAnErrorNotAnEmptyObject) {
  auto& o = backend_.objects["dir"];
  // The writer is not committed when the error follows "partial". The reply therefore becomes a
  // clean 500 JSON error, and the partial piece never appears in the body.
  o.reads = {"partial"};
  o.fail_after_reads = true;
  auto w = Do("GET", "/obj/dir");
  EXPECT_EQ(w->status(), 500);
  EXPECT_EQ(w->body(), "{\"error\":\"get failed\"}\n");
  EXPECT_FALSE(w->aborted());
}

TEST_F(HandlerTest, ReadFailureAfterCommitAbortsTheReply) {
  auto& o = backend_.objects["k"];
  o.reads = {"first", "second"};
  o.fail_after_reads = true;
  const httpserver::Handler h = Handler(backend_, opts_);
  TestRequest tr("GET", "/obj/k");
  RecordingWriter w;
  // Marks the reply as already committed, so a later read error can no longer become a status. The
  // reply is aborted instead, and the pieces written so far remain.
  w.SetCommitted(true);
  Serve(h, tr.req, w);
  EXPECT_TRUE(w.aborted());
  EXPECT_EQ(w.body(), "firstsecond");
}

TEST_F(HandlerTest, HeadSetsRecordHeaders) {
  using namespace std::chrono;
  auto& o = backend_.objects["k"];
  // Size 0 and an empty ContentType test the edge cases. The nanosecond part must not appear in
  // the second-resolution Last-Modified header.
  o.info = {.Key = "k",
            .Size = 0,
            .ContentType = "",
            .LastModified = system_clock::time_point{seconds{784111777} + nanoseconds{999999999}},
            .ETag = "abc"};
  auto w = Do("HEAD", "/obj/k");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->header("X-Size"), "0");
  EXPECT_EQ(w->header("ETag"), "abc");
  EXPECT_EQ(w->header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(w->header("Content-Type"));
  EXPECT_FALSE(w->header("Content-Length"));
  EXPECT_EQ(w->body(), "");

  // A default time_point is still an engaged optional, so the header is written rather than
  // skipped.
  o.info.LastModified = system_clock::time_point{};  // the epoch is a real time
  o.info.ETag = "";
  w = Do("HEAD", "/obj/k");
  EXPECT_EQ(w->header("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_FALSE(w->header("ETag"));

  // Only a disengaged LastModified removes the header.
  o.info.LastModified.reset();
  EXPECT_FALSE(Do("HEAD", "/obj/k")->header("Last-Modified"));
}

TEST_F(HandlerTest, DeleteOfMissingObjectIsNoContentEvenWhenWritesAreRefused) {
  // Delete ignores AcceptWrites, and with no delete_err the fake reports success for any key,
  // giving 204.
  opts_.AcceptWrites = false;
  auto w = Do("DELETE", "/obj/nothing");
  EXPECT_EQ(w->status(), 204);
  EXPECT_EQ(w->body(), "");
}

TEST_F(HandlerTest, ListNeverSendsNull) {
  // With list_keys empty the body must be [] and not null, whatever the prefix.
  auto w = Do("GET", "/list?prefix=zzz");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), "{\"keys\":[]}\n");
  backend_.list_keys = {"a/b", "a.txt"};
  EXPECT_EQ(Do("GET", "/list")->body(), "{\"keys\":[\"a/b\",\"a.txt\"]}\n");
}

TEST(HealthTest, UsageArithmetic) {
  // With block size 8, 100 blocks, 30 free and 25 available: total is 100*8=800, free is 25*8=200
  // and used is 70*8=560. The percent is 560/(200+560)*100=73.68421052631578.
  const DiskUsage u = usageFrom(8, 100, 30, 25);
  EXPECT_EQ(u.total, 800u);
  EXPECT_EQ(u.used, 560u);
  EXPECT_EQ(u.free, 200u);
  // Built by hand to check that encodeJSON orders the members by name and prints the percent
  // exactly.
  JSONObject report{{"accept_writes", true}, {"ok", true}, {"version", std::string("0.22.0")},
                    {"disk_total", u.total}, {"disk_used", u.used}, {"disk_free", u.free},
                    {"disk_percent", u.percent}};
  EXPECT_EQ(encodeJSON(report),
            "{\"accept_writes\":true,\"disk_free\":200,\"disk_percent\":73.68421052631578,\"disk_total\":800,"
            "\"disk_used\":560,\"ok\":true,\"version\":\"0.22.0\"}");
  // blocks equals bfree and bavail is 0, so the denominator is 0 and the percent falls back to 0.
  const DiskUsage zero = usageFrom(4096, 10, 10, 0);
  EXPECT_EQ(zero.used, 0u);
  EXPECT_EQ(zero.free, 0u);
  EXPECT_EQ(zero.percent, 0.0);
  // Wrapping arithmetic, as the counts come from the kernel unchecked.
  EXPECT_EQ(usageFrom(2, 1, 2, 0).used, UINT64_MAX - 1);
}

TEST_F(HandlerTest, HealthReport) {
  // An empty Root skips the disk query, so only the three fixed members appear.
  opts_ = {.Root = "", .AcceptWrites = false};
  auto w = Do("GET", "/healthz");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), "{\"accept_writes\":false,\"ok\":true,\"version\":\"0.22.0\"}\n");

  // statfs fails on a missing path. The disk members are silently omitted and the reply stays 200
  // with ok true.
  opts_ = {.Root = "/nonexistent/pelorin-root", .AcceptWrites = true};
  EXPECT_EQ(Do("GET", "/healthz")->body(), "{\"accept_writes\":true,\"ok\":true,\"version\":\"0.22.0\"}\n");

  // Only the presence of the four members is checked, because their values depend on the machine
  // running the test.
  opts_ = {.Root = "/", .AcceptWrites = true};
  const std::string body = Do("GET", "/healthz")->body();
  for (const char* member : {"\"disk_free\":", "\"disk_percent\":", "\"disk_total\":", "\"disk_used\":"}) {
    EXPECT_NE(body.find(member), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace pelorin::storenode::server
