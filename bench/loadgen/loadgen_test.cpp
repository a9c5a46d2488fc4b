/*
 * Unit tests for the HTTP/1.1 response reader, URL and option parsing, and the statistics. The
 * reader cases are table-driven: each response is followed by the start of another, and every
 * split size must give the same status, body count, keep-alive flag and consumed length, leaving
 * the trailing bytes unused. The URL and option tables list accepted inputs with their expected
 * fields, and refused inputs that must produce an error.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "bench/loadgen/h1_response.h"
#include "bench/loadgen/options.h"
#include "bench/loadgen/stats.h"

namespace pelorin::bench::loadgen {
namespace {

struct ResponseCase {
  std::string name;
  std::string response;
  // next is empty for cases whose body runs until close, since the reader would otherwise count
  // those bytes as body.
  std::string next;  // bytes of the following response, which must be left unused
  bool head = false;
  int status;  // 0: malformed
  std::uint64_t body;
  bool keep_alive;
  friend void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }
};

class ResponseReaderTest : public ::testing::TestWithParam<ResponseCase> {};

// The reader must give the same answer whatever the read sizes, so each
// case is fed whole, byte by byte and in 7-byte pieces.
TEST_P(ResponseReaderTest, SameResultForAnySplit) {
  const ResponseCase& c = GetParam();
  const std::string wire = c.response + c.next;
  // wire.size() feeds the whole input in one call.
  for (std::size_t piece : {wire.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    ResponseReader r;
    r.Reset(c.head);
    std::size_t pos = 0;
    base::Error err;
    // Stops once done, so the bytes of the following response are never fed.
    while (!r.done() && pos < wire.size()) {
      auto [used, e] = r.Feed(std::string_view(wire).substr(pos, piece));
      pos += used;
      if (e) {
        err = e;
        break;
      }
      // A piece is used whole unless the response ended inside it.
      if (!r.done()) {
        // pos - used is where the piece started, so the expected count is the piece size, or what
        // is left of wire near its end.
        ASSERT_EQ(used, std::min(piece, wire.size() - (pos - used)));
      }
    }
    // Responses without a framed end, such as UntilClose, finish only through Eof; truncated ones
    // fail there.
    if (!r.done() && !err) err = r.Eof();
    if (c.status == 0) {
      EXPECT_TRUE(err) << "accepted a malformed response";
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(r.done());
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body_bytes(), c.body);
    EXPECT_EQ(r.keep_alive(), c.keep_alive);
    // The reader must have stopped exactly at the end of this response, before kNext.
    EXPECT_EQ(pos, c.response.size());
  }
}

// Only its bytes matter: they must be left unused and are never parsed.
const std::string kNext = "HTTP/1.1 200 OK\r\n";

// ChunkedUpperHex covers both a mixed-case Chunked token inside a list and an upper-case hex size.
// InterimThenFinal expects the 100 to be skipped. ChunkWithoutCRLF sends two bytes where a
// one-byte chunk was announced.
INSTANTIATE_TEST_SUITE_P(
    Framing, ResponseReaderTest,
    ::testing::Values(
        ResponseCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", kNext, false, 200, 5, true},
        ResponseCase{"ZeroLength", "HTTP/1.1 201 Created\r\ncontent-length: 0\r\n\r\n", kNext, false, 201, 0, true},
        ResponseCase{"Chunked",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\na;x=y\r\n0123456789\r\n0\r\n"
                     "Trailer: v\r\n\r\n",
                     kNext, false, 200, 15, true},
        ResponseCase{"ChunkedUpperHex",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", kNext,
                     false, 200, 10, true},
        ResponseCase{"NoContentIgnoresLength", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", kNext, false,
                     204, 0, true},
        ResponseCase{"HeadIgnoresLength", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", kNext, true, 200, 0, true},
        ResponseCase{"InterimThenFinal", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                     kNext, false, 200, 2, true},
        ResponseCase{"ConnectionClose", "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
                     "", false, 404, 3, false},
        ResponseCase{"UntilClose", "HTTP/1.1 200 OK\r\n\r\nall of it", "", false, 200, 9, false},
        ResponseCase{"Http10", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", "", false, 200, 1, false},
        ResponseCase{"TruncatedBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "", false, 0, 0, false},
        ResponseCase{"TruncatedChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "", false, 0,
                     0, false},
        ResponseCase{"BadChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", false, 0, 0,
                     false},
        ResponseCase{"ChunkWithoutCRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy0\r\n\r\n", "",
                     false, 0, 0, false},
        ResponseCase{"BadStatusLine", "HTTP/2 200\r\n\r\n", "", false, 0, 0, false},
        ResponseCase{"BadLength", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "", false, 0, 0, false},
        ResponseCase{"ConflictingLengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "",
                     false, 0, 0, false}),
    [](const auto& info) { return info.param.name; });

// The header never ends, so Feed must fail once the collected bytes pass kMaxHeaderBytes.
TEST(ResponseReaderTest, RefusesEndlessHeader) {
  ResponseReader r;
  r.Reset();
  const std::string junk(ResponseReader::kMaxHeaderBytes + 10, 'a');
  auto [used, err] = r.Feed("HTTP/1.1 200 OK\r\n" + junk);
  EXPECT_TRUE(err);
}

// The first response sets keep_alive to false; after Reset, the 204 must report the defaults
// again, with no status or body carried over.
TEST(ResponseReaderTest, ResetForgetsThePreviousResponse) {
  ResponseReader r;
  r.Reset();
  auto [u1, e1] = r.Feed("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_FALSE(e1);
  ASSERT_TRUE(r.done());
  r.Reset();
  EXPECT_FALSE(r.done());
  auto [u2, e2] = r.Feed("HTTP/1.1 204 No Content\r\n\r\n");
  ASSERT_FALSE(e2);
  EXPECT_EQ(r.status(), 204);
  EXPECT_EQ(r.body_bytes(), 0u);
  EXPECT_TRUE(r.keep_alive());
}

struct URLCase {
  std::string name, url, host, port, path, authority;  // host empty: refused
  friend void PrintTo(const URLCase& c, std::ostream* os) { *os << c.url; }
};

class ParseURLTest : public ::testing::TestWithParam<URLCase> {};

// An empty host in the case means the URL must be refused and no other field is checked.
TEST_P(ParseURLTest, Splits) {
  const URLCase& c = GetParam();
  auto [t, err] = ParseURL(c.url);
  if (c.host.empty()) {
    EXPECT_TRUE(err);
    return;
  }
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(t.host, c.host);
  EXPECT_EQ(t.port, c.port);
  EXPECT_EQ(t.path, c.path);
  EXPECT_EQ(t.authority, c.authority);
}

// The port defaults to 443, and IPv6 hosts lose their brackets in host but keep them in authority.
// Plain http, an empty host, an empty port and the port 99999 are all refused.
INSTANTIATE_TEST_SUITE_P(
    URLs, ParseURLTest,
    ::testing::Values(URLCase{"HostPortPath", "https://127.0.0.1:9443/obj/a?x=1", "127.0.0.1", "9443", "/obj/a?x=1",
                              "127.0.0.1:9443"},
                      URLCase{"DefaultPortAndPath", "https://localhost", "localhost", "443", "/", "localhost"},
                      URLCase{"IPv6", "https://[::1]:8443/healthz", "::1", "8443", "/healthz", "[::1]:8443"},
                      URLCase{"IPv6NoPort", "https://[::1]/x", "::1", "443", "/x", "[::1]"},
                      URLCase{"PlainHTTP", "http://localhost:80/", "", "", "", ""},
                      URLCase{"NoHost", "https://:9443/", "", "", "", ""},
                      URLCase{"BadPort", "https://localhost:99999/", "", "", "", ""},
                      URLCase{"EmptyPort", "https://localhost:/", "", "", "", ""}),
    [](const auto& info) { return info.param.name; });

// Prepends the options every valid command line needs to extra, so a case lists only what it
// tests.
std::vector<std::string> withRequired(std::vector<std::string> extra) {
  std::vector<std::string> a = {"--url", "https://localhost:1/x", "--cert", "c", "--key", "k", "--ca", "a"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Every option is given a value other than its default, so each field shows that it was read.
TEST(ParseOptionsTest, ReadsEveryOption) {
  auto [o, err] = ParseOptions(withRequired({"--proto", "h1", "--connections", "8", "--streams", "4", "--requests",
                                             "50000", "--duration-limit", "2.5", "--method", "PUT", "--body-size",
                                             "4096", "--threads", "2", "--summary"}));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(o.proto, Proto::kH1);
  EXPECT_EQ(o.connections, 8);
  EXPECT_EQ(o.streams, 4);
  EXPECT_EQ(o.requests, 50000);
  EXPECT_DOUBLE_EQ(o.duration_limit, 2.5);
  EXPECT_EQ(o.method, "PUT");
  EXPECT_EQ(o.body_size, 4096u);
  EXPECT_EQ(o.threads, 2);
  EXPECT_TRUE(o.summary);
}

// threads is lowered to the connection count rather than refused.
TEST(ParseOptionsTest, NeverMoreThreadsThanConnections) {
  auto [o, err] = ParseOptions(withRequired({"--connections", "2", "--threads", "8"}));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(o.threads, 2);
}

class BadOptionsTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadOptionsTest, Refused) {
  auto [o, err] = ParseOptions(GetParam());
  EXPECT_TRUE(err);
}

// In order: no --url, no --cert, an unknown proto, POST, zero and negative requests, a non-numeric
// connection count, zero and NaN duration, --body-size 10, --streams without a value and an
// unknown flag.
INSTANTIATE_TEST_SUITE_P(
    Refusals, BadOptionsTest,
    ::testing::Values(std::vector<std::string>{"--cert", "c", "--key", "k", "--ca", "a"},
                      std::vector<std::string>{"--url", "https://h:1/", "--key", "k", "--ca", "a"},
                      withRequired({"--proto", "h3"}), withRequired({"--method", "POST"}),
                      withRequired({"--requests", "0"}), withRequired({"--requests", "-5"}),
                      withRequired({"--connections", "x"}), withRequired({"--duration-limit", "0"}),
                      withRequired({"--duration-limit", "nan"}), withRequired({"--body-size", "10"}),
                      withRequired({"--streams"}), withRequired({"--bogus", "1"})));

// Percentile gets the values 100 down to 1, so the expected results hold only if it orders them;
// an empty input gives 0.
TEST(StatsTest, PercentilesAndFailures) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 100; i >= 1; --i) v.push_back(i);
  EXPECT_EQ(Percentile(v, 50), 50u);
  EXPECT_EQ(Percentile(v, 99), 99u);
  EXPECT_EQ(Percentile(v, 100), 100u);
  std::vector<std::uint32_t> empty;
  EXPECT_EQ(Percentile(empty, 99), 0u);

  Stats a, b;
  a.Complete(200, std::chrono::milliseconds(1));
  a.Complete(404, std::chrono::milliseconds(2));
  b.Complete(201, std::chrono::milliseconds(3));
  b.Fail("boom");
  b.cut = 2;
  // Merge adds b's counts to a and takes b's first error, since a had none.
  a.Merge(b);
  EXPECT_EQ(a.completed, 3);
  EXPECT_EQ(a.Failures(), 1 + 1 + 2);  // the 404, the error, the cut ones
  EXPECT_EQ(a.latency_us.size(), 3u);
  EXPECT_EQ(a.first_error, "boom");
  const std::string line = Report(a, 1.0, true);
  EXPECT_NE(line.find("statuses=200:1,201:1,404:1"), std::string::npos) << line;
  // requests=6 is the three completions plus the one error and the two cut requests.
  EXPECT_NE(line.find("requests=6 "), std::string::npos) << line;
}

}  // namespace
}  // namespace pelorin::bench::loadgen
