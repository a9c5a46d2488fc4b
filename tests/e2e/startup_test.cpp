// Start-up of the real binary: every failure's record and exit status, the
// log settings, and a clean signal-driven shutdown.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "tests/e2e/node.h"

namespace pelorin::e2e {
namespace {

using testsupport::Do;
using testsupport::TempDir;
using testsupport::TestCerts;

// The first record of each start that gets past the log settings. The version must match the one
// the build sets.
constexpr const char* kStart = R"({"level":"INFO","msg":"starting pelorin-store","version":"0.22.0"})";

// change edits the default environment before the run. Status 2 means a log setting was rejected,
// reported only on standard error. Status 1 means a later failure, reported as the last JSON
// record on standard output.
struct FailureCase {
  const char* name;
  std::function<void(Env&, const TempDir&)> change;
  int want_status;
  // The last record (time removed), or for status 2 the standard-error text.
  std::string want;
};

class StartupFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailureTest, WritesTheRecordAndExits) {
  const auto& c = GetParam();
  TempDir dir;
  Env env = DefaultConfig(dir.Path("root")).env;
  c.change(env, dir);
  const Outcome o = RunNode(env);
  EXPECT_EQ(o.status, c.want_status) << o.out << o.err;
  // A status-2 failure happens before any record is written: standard output is empty, and
  // standard error holds exactly the message plus a newline.
  if (c.want_status == 2) {
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.want + "\n");
    return;
  }
  const auto records = RecordsWithoutTime(o.out);
  // There must be at least the start record and the failure record, with the start record first,
  // so logging is set up before the configuration checks run.
  ASSERT_GE(records.size(), 2u) << o.out;
  EXPECT_EQ(records.front(), kStart);
  // A want without its closing brace is the record's beginning (the rest names a temporary path).
  if (c.want.ends_with("}")) {
    EXPECT_EQ(records.back(), c.want) << o.out;
  } else {
    EXPECT_EQ(records.back().substr(0, c.want.size()), c.want) << o.out;
  }
}

// The cases fix the order of the checks. The level is checked before the format. Empty log
// settings fall back to defaults, since the run then reaches the root check. A missing root is
// reported before a missing certificate. The read key is required and read only once a public
// address is set.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFailureTest,
    testing::Values(
        FailureCase{"level_upper_case", [](Env& e, const TempDir&) { e["PELORIN_LOG_LEVEL"] = "INFO"; }, 2,
                    R"(invalid log level "INFO")"},
        FailureCase{"format_unknown", [](Env& e, const TempDir&) { e["PELORIN_LOG_FORMAT"] = "JSON"; }, 2,
                    R"(invalid log format "JSON")"},
        FailureCase{"both_wrong_reports_level",
                    [](Env& e, const TempDir&) {
                      e["PELORIN_LOG_LEVEL"] = "verbose";
                      e["PELORIN_LOG_FORMAT"] = "xml";
                    },
                    2, R"(invalid log level "verbose")"},
        FailureCase{"empty_log_settings_are_defaults",
                    [](Env& e, const TempDir&) {
                      e["PELORIN_LOG_LEVEL"] = "";
                      e["PELORIN_LOG_FORMAT"] = "";
                      e["PELORIN_STORE_ROOT"] = "";
                    },
                    1, R"({"level":"ERROR","msg":"PELORIN_STORE_ROOT is required"})"},
        FailureCase{"root_and_cert_missing",
                    [](Env& e, const TempDir&) {
                      e.erase("PELORIN_STORE_ROOT");
                      e["PELORIN_STORE_CERT"] = "";
                    },
                    1, R"({"level":"ERROR","msg":"PELORIN_STORE_ROOT is required"})"},
        FailureCase{"ca_missing", [](Env& e, const TempDir&) { e.erase("PELORIN_STORE_CA"); }, 1,
                    R"x({"level":"ERROR","msg":"PELORIN_STORE_CERT, _KEY, and _CA are required (mTLS)"})x"},
        FailureCase{"key_does_not_match",
                    [](Env& e, const TempDir&) { e["PELORIN_STORE_KEY"] = TestCerts().Path("client-key.pem"); }, 1,
                    R"({"level":"ERROR","msg":"load server keypair","err":"tls: private key does not match public key"})"},
        FailureCase{"public_without_key_file",
                    [](Env& e, const TempDir&) {
                      // A free port, so the failure comes from the missing key setting and not
                      // from the address.
                      e["PELORIN_STORE_PUBLIC_ADDR"] = "127.0.0.1:" + std::to_string(testsupport::FreePort());
                    },
                    1,
                    R"({"level":"ERROR","msg":"PELORIN_STORE_PUBLIC_ADDR set but PELORIN_STORE_READ_PUB missing"})"},
        FailureCase{"public_key_file_unreadable",
                    [](Env& e, const TempDir& d) {
                      e["PELORIN_STORE_PUBLIC_ADDR"] = "127.0.0.1:" + std::to_string(testsupport::FreePort());
                      e["PELORIN_STORE_READ_PUB"] = d.Path("missing.pub");
                    },
                    1, R"({"level":"ERROR","msg":"read read-token pub","err":"open )"}),
    [](const auto& i) { return std::string(i.param.name); });

// The failures whose "err" names a path: the record text is fixed, with the
// system's wording for the cause.
TEST(StartupTest, FileErrorsNameTheFailedOperationAndPath) {
  struct Case {
    const char* var;
    const char* msg;
  };
  // Each certificate variable in turn points at a missing file. The last record names the failed
  // step, the path and the system's no-such-file text.
  for (const Case c : {Case{"PELORIN_STORE_CERT", "read server cert"}, Case{"PELORIN_STORE_KEY", "read server key"},
                       Case{"PELORIN_STORE_CA", "read CA cert"}}) {
    TempDir dir;
    Env env = DefaultConfig(dir.Path("root")).env;
    env[c.var] = dir.Path("missing.pem");
    const auto records = RecordsWithoutTime(RunNode(env).out);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), std::string(R"({"level":"ERROR","msg":")") + c.msg + R"(","err":"open )" +
                                  dir.Path("missing.pem") + R"(: no such file or directory"})");
  }
  // The root path is an existing regular file, so storage init fails while creating the root. Only
  // the record's start and the "not a directory" cause are matched, because the rest is worded by
  // the system.
  TempDir dir;
  Env env = DefaultConfig(dir.Path("file")).env;
  testsupport::WriteFile(dir.Path("file"), "x");
  const auto records = RecordsWithoutTime(RunNode(env).out);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().rfind(R"({"level":"ERROR","msg":"storage init","err":"storage: create root: )", 0), 0u)
      << records.back();
  EXPECT_NE(records.back().find("not a directory"), std::string::npos) << records.back();
}

// A loopback port held by a listening socket of the test's own.
struct BusyPort {
  // fd is created by its default member initializer before this body runs. Binding to port 0 lets
  // the system pick a free loopback port, which getsockname then reads back. If any step fails,
  // port stays 0, and the tests assert against that.
  BusyPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~BusyPort() { ::close(fd); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
};

// The held port makes the node's store server fail. Exactly three records result: start, the
// listening record (still written), and the server error. The process then exits with 1.
TEST(StartupTest, StoreAddressInUseEndsTheProcess) {
  const BusyPort busy;
  ASSERT_GT(busy.port, 0);

  TempDir dir;
  Env env = DefaultConfig(dir.Path("root")).env;
  env["PELORIN_STORE_ADDR"] = "127.0.0.1:" + std::to_string(busy.port);
  const Outcome o = RunNode(env);
  EXPECT_EQ(o.status, 1);
  const auto records = RecordsWithoutTime(o.out);
  ASSERT_EQ(records.size(), 3u) << o.out;
  EXPECT_EQ(records[1], R"({"level":"INFO","msg":"pelorin-store listening","addr":")" + env["PELORIN_STORE_ADDR"] +
                            R"(","root":")" + dir.Path("root") + R"(","accept_writes":true})");
  EXPECT_EQ(records[2].rfind(R"({"level":"ERROR","msg":"store server error","err":")", 0), 0u) << records[2];
  EXPECT_NE(records[2].find("address already in use"), std::string::npos) << records[2];
}

// A busy public address is logged once as an error but does not stop the node. The store port
// keeps serving, and a later SIGTERM still exits with 0 and the shutdown record last.
TEST(StartupTest, PublicAddressInUseLeavesTheStoreListenerServing) {
  const BusyPort busy;
  ASSERT_GT(busy.port, 0);

  TempDir dir;
  NodeConfig cfg = DefaultConfig(dir.Path("root"));
  cfg.env["PELORIN_STORE_PUBLIC_ADDR"] = "127.0.0.1:" + std::to_string(busy.port);
  cfg.env["PELORIN_STORE_READ_PUB"] = dir.Path("read.pub");
  testsupport::WriteFile(dir.Path("read.pub"), "AAAA\n");
  auto p = StartNode(cfg);
  ASSERT_TRUE(p->WaitForOutput("store public server error", std::chrono::seconds(10))) << p->Stdout();
  EXPECT_EQ(Do(StoreRequest(cfg.port, "GET", "/healthz", true)).status, 200);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(15)), 0);
  const auto records = RecordsWithoutTime(p->Stdout());
  const std::string want_err = R"({"level":"ERROR","msg":"store public server error","err":")";
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [&](const std::string& r) {
                            return r.rfind(want_err, 0) == 0 && r.find("address already in use") != std::string::npos;
                          }),
            1)
      << p->Stdout();
  EXPECT_EQ(records.back(), R"({"level":"INFO","msg":"pelorin-store shutting down"})");
}

TEST(StartupTest, RunsOnDefaultsAndShutsDownOnSignal) {
  TempDir dir;
  NodeConfig cfg = DefaultConfig("root");  // relative: resolved against the working directory
  cfg.env["PELORIN_STORE_ACCEPT_WRITES"] = "FALSE";  // anything but "false" accepts writes
  std::vector<std::pair<std::string, std::string>> env(cfg.env.begin(), cfg.env.end());
  // Started directly instead of through StartNode so that dir can be passed as the working
  // directory. That puts the relative root at dir/root, while the log shows the root as given.
  auto p = testsupport::Process::Start(testsupport::StoreBinary(), env, {}, dir.path());
  ASSERT_TRUE(testsupport::WaitForPort(cfg.port, std::chrono::seconds(20))) << p->Stdout() << p->Stderr();
  auto put = StoreRequest(cfg.port, "PUT", "/obj/k", false);
  put.body = "v";
  EXPECT_EQ(testsupport::Do(put).status, 201);
  EXPECT_EQ(testsupport::ReadFile(dir.Path("root/k")), "v");

  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(std::chrono::seconds(15)), 0);
  const auto records = RecordsWithoutTime(p->Stdout());
  // A clean run writes exactly three records: start, listening, shutting down.
  ASSERT_EQ(records.size(), 3u) << p->Stdout();
  EXPECT_EQ(records[0], kStart);
  EXPECT_EQ(records[1], R"({"level":"INFO","msg":"pelorin-store listening","addr":")" +
                            cfg.env["PELORIN_STORE_ADDR"] + R"(","root":"root","accept_writes":true})");
  EXPECT_EQ(records[2], R"({"level":"INFO","msg":"pelorin-store shutting down"})");
}

TEST(StartupTest, TextFormatAndErrorLevel) {
  TempDir dir;
  NodeConfig cfg = DefaultConfig(dir.Path("root"));
  cfg.env["PELORIN_LOG_FORMAT"] = "text";
  auto p = StartNode(cfg);
  // SIGINT shuts the node down with status 0, as SIGTERM does. In text format each line starts
  // with the time, so only the line endings are matched.
  p->Signal(SIGINT);
  ASSERT_EQ(p->Wait(std::chrono::seconds(15)), 0);
  const std::string out = p->Stdout();
  EXPECT_NE(out.find(" level=INFO msg=\"starting pelorin-store\" version=0.22.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" level=INFO msg=\"pelorin-store shutting down\"\n"), std::string::npos) << out;

  // At level error, a key file that does not parse produces no record at all, and the start and
  // shutdown records are filtered out too.
  cfg = DefaultConfig(dir.Path("root"));
  cfg.env["PELORIN_LOG_LEVEL"] = "error";
  cfg.env["PELORIN_STORE_PUBLIC_ADDR"] = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  cfg.env["PELORIN_STORE_READ_PUB"] = dir.Path("pub");
  testsupport::WriteFile(dir.Path("pub"), "not a key\n");
  p = StartNode(cfg);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(std::chrono::seconds(15)), 0);
  EXPECT_EQ(p->Stdout(), "");
}

// A read failure of the key file is an error record, so it still appears at level error, and it is
// the only record.
TEST(StartupTest, ErrorLevelStillWritesErrorRecords) {
  TempDir dir;
  Env env = DefaultConfig(dir.Path("root")).env;
  env["PELORIN_LOG_LEVEL"] = "error";
  env["PELORIN_STORE_PUBLIC_ADDR"] = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  env["PELORIN_STORE_READ_PUB"] = dir.Path("missing.pub");
  const Outcome o = RunNode(env);
  EXPECT_EQ(o.status, 1);
  // Neither the start record nor the listener's record: the error alone.
  EXPECT_EQ(RecordsWithoutTime(o.out),
            std::vector<std::string>{R"({"level":"ERROR","msg":"read read-token pub","err":"open )" +
                                     dir.Path("missing.pub") + R"(: no such file or directory"})"})
      << o.out;
}

// A PUT over HTTP/1.1 with the test client certificate whose body of `size`
// bytes is handed over one byte per 100 ms, on a thread of its own.
class SlowUpload {
 public:
  // curl's global init runs once per process through the function-local static. The thread starts
  // only after url_ is set, because run reads it.
  SlowUpload(int port, const std::string& key, std::size_t size) : size_(size) {
    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EXPECT_TRUE(curl_ready);
    url_ = "https://localhost:" + std::to_string(port) + "/obj/" + key;
    thread_ = std::thread([this] { run(); });
  }
  // Joining here means the object never goes away while its worker still uses this.
  ~SlowUpload() {
    if (thread_.joinable()) thread_.join();
  }

  std::size_t Sent() const { return sent_; }
  // Waits for the request's end; returns the HTTP status, 0 when it failed.
  long Finish() {
    if (thread_.joinable()) thread_.join();
    // Any transport failure, including the node exiting mid-upload, gives 0 whatever status curl
    // last recorded.
    return code_ == CURLE_OK ? status_ : 0;
  }

 private:
  static std::size_t read(char* buf, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<SlowUpload*>(self_ptr);
    // Each call hands over one pattern byte after a 100 ms sleep. 40 bytes take about 4 s, and
    // 100000 bytes about 10000 s, close to three hours. Returning 0 ends the body.
    if (size * n == 0 || self->sent_ == self->size_) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    buf[0] = testsupport::PatternByte(self->sent_);
    ++self->sent_;
    return 1;
  }

  void run() {
    CURL* c = curl_easy_init();
    if (c == nullptr) return;
    // An empty Expect header keeps curl from waiting for a 100-continue reply before sending the
    // body.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size_));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &SlowUpload::read);
    curl_easy_setopt(c, CURLOPT_READDATA, this);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_CAINFO, TestCerts().Path("ca.pem").c_str());
    curl_easy_setopt(c, CURLOPT_SSLCERT, TestCerts().Path("client.pem").c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, TestCerts().Path("client-key.pem").c_str());
    // A 40 s cap keeps a stuck upload from hanging the test. The long upload should end much
    // earlier, when the node exits.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 40000L);
    // libcurl runs on a thread other than the main one here, so it must not use signals for its
    // timeouts.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    code_ = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status_);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
  }

  const std::size_t size_;
  std::string url_;
  // The worker writes this and the test thread reads it through Sent, so it is atomic.
  std::atomic<std::size_t> sent_{0};
  // Stays CURLE_FAILED_INIT when curl_easy_init fails, so Finish then returns 0.
  CURLcode code_ = CURLE_FAILED_INIT;
  long status_ = 0;
  std::thread thread_;
};

// One 10-second deadline after the first signal: an upload that ends within
// it completes, one that would need far longer is cut off by the exit, the
// public listener serves while the store server shuts down, and a second
// signal changes nothing.
TEST(StartupTest, ShutdownWaitsForRequestsUntilTheDeadline) {
  TempDir dir;
  NodeConfig cfg = DefaultConfig(dir.Path("root"));
  cfg.public_port = testsupport::FreePort();
  cfg.env["PELORIN_STORE_PUBLIC_ADDR"] = "127.0.0.1:" + std::to_string(cfg.public_port);
  cfg.env["PELORIN_STORE_READ_PUB"] = dir.Path("read.pub");
  testsupport::WriteFile(dir.Path("read.pub"), "not a key\n");
  auto p = StartNode(cfg);

  SlowUpload short_upload(cfg.port, "short", 40);    // about 4 s in all
  SlowUpload long_upload(cfg.port, "long", 100000);  // hours
  const auto started = std::chrono::steady_clock::now();
  // Both uploads must be under way, at least 5 bytes each (about 0.5 s), before the signal, so the
  // node sees them as requests in progress.
  while ((short_upload.Sent() < 5 || long_upload.Sent() < 5) &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(short_upload.Sent(), 5u);
  ASSERT_GE(long_upload.Sent(), 5u);

  // SIGTERM starts the 10 s deadline. The SIGINT sent after the shutdown record must neither
  // shorten that deadline nor write a second shutdown record.
  p->Signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->WaitForOutput("pelorin-store shutting down", std::chrono::seconds(5))) << p->Stdout();
  p->Signal(SIGINT);

  // The short upload ends about 4 s after it began, within the deadline, so it completes with 201
  // and its full contents on disk.
  EXPECT_EQ(short_upload.Finish(), 201);
  std::string want;
  for (std::uint64_t i = 0; i < 40; ++i) want += testsupport::PatternByte(i);
  EXPECT_EQ(testsupport::ReadFile(dir.Path("root/short")), want);

  // The store server still waits for the long upload; the public one serves.
  ASSERT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(8));
  testsupport::HttpRequest pub;
  pub.url = "https://localhost:" + std::to_string(cfg.public_port) + "/pub/short?t=x";
  pub.ca = TestCerts().Path("ca.pem");
  EXPECT_EQ(Do(pub).status, 403);

  EXPECT_EQ(p->Wait(std::chrono::seconds(20)), 0);
  const auto took = std::chrono::steady_clock::now() - signalled;
  // The node exits at the deadline, held there by the long upload. The window allows 0.5 s of
  // timing slack below 10 s and 4 s above it.
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LE(took, std::chrono::seconds(14));
  // The long upload was cut off by the exit, so it reports 0.
  EXPECT_EQ(long_upload.Finish(), 0);

  const auto records = RecordsWithoutTime(p->Stdout());
  EXPECT_EQ(std::count(records.begin(), records.end(), R"({"level":"INFO","msg":"pelorin-store shutting down"})"), 1)
      << p->Stdout();
  EXPECT_EQ(records.back(), R"({"level":"INFO","msg":"pelorin-store shutting down"})");
}

// Without a public address, the missing key file is never opened, so the node starts and exits
// with 0 on SIGTERM.
TEST(StartupTest, ReadPubIsNotReadWithoutPublicAddress) {
  TempDir dir;
  NodeConfig cfg = DefaultConfig(dir.Path("root"));
  cfg.env["PELORIN_STORE_READ_PUB"] = dir.Path("does-not-exist");
  auto p = StartNode(cfg);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(15)), 0);
}

}  // namespace
}  // namespace pelorin::e2e
