/*
 * Test helpers for temporary directories and files, a test certificate set generated once, child
 * processes whose output goes to files, loopback port probing, a libcurl HTTP client and a memory
 * reader that uses /proc. Process::Start forks and execs with an environment built from scratch.
 * Wait polls waitpid and caches the exit status, and Signal, Running and the destructor all check
 * that cache before acting on the pid. Do shares one Transfer record among three curl callbacks:
 * onRead supplies the upload bytes, while onHeader and onWrite fill the HttpResponse.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

namespace pelorin::testsupport {

namespace fs = std::filesystem;

std::string SourceDir() { return PELORIN_SOURCE_DIR; }
std::string StoreBinary() { return PELORIN_STORE_BINARY; }
std::string TokenBinary() { return PELORIN_TOKEN_BINARY; }

namespace {

std::string makeTempDir() {
  // mkdtemp overwrites the trailing XXXXXX in place, so it needs the string's writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "pelorin-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

TempDir::TempDir() : path_(makeTempDir()) {}
TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added first so remove_all can enter directories a test made read-only;
  // errors go to ec so the destructor does not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const CertSet& TestCerts() {
  // A function-local static is initialised once even with concurrent callers; if the script fails,
  // the exception escapes and the next call runs the initialiser again.
  static const CertSet* const kSet = [] {
    // Kept for the life of the process; removed at exit.
    static TempDir dir;
    // Both paths are single-quoted so that spaces in them survive the shell.
    const std::string cmd = "bash '" + SourceDir() + "/scripts/gen-certs.sh' '" + dir.path() + "' --test";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("gen-certs.sh failed");
    return new CertSet{dir.path()};
  }();
  return *kSet;
}

std::unique_ptr<Process> Process::Start(const std::string& binary,
                                        const std::vector<std::pair<std::string, std::string>>& env,
                                        const std::vector<std::string>& args, const std::string& cwd) {
  std::unique_ptr<Process> p(new Process());
  p->dir_ = makeTempDir();
  p->out_path_ = p->dir_ + "/stdout";
  p->err_path_ = p->dir_ + "/stderr";

  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Only the caller's pairs, the inherited PATH and a fixed HOME reach the child; if the caller
  // also passes PATH, both entries are present.
  if (const char* path = std::getenv("PATH")) envs.push_back(std::string("PATH=") + path);
  envs.push_back("HOME=/tmp");
  std::vector<char*> envp;
  // The char* arrays point into envs and argv_s, which stay alive until execve because the child
  // inherits a copy of this memory.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_CLOEXEC closes these originals at exec, while the dup2 copies on descriptors 1 and 2 do not
  // carry the flag and stay open.
  const int out = ::open(p->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(p->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Exit 126 reports a failed chdir and exit 127 (below) a failed execve, so a test can tell
    // setup failures apart from the program's own exit codes.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(out);
  ::close(err);
  p->pid_ = pid;
  return p;
}

// A child that has not been reaped is killed and then waited for, so no zombie is left before its
// output directory is deleted.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signalled child is encoded shell-style: SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // The deadline is checked only after one waitpid attempt, so a zero timeout still polls once,
    // which Running relies on.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

// A child that has exited is reaped here, and its status is cached for later Wait calls.
bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

bool Process::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout, bool from_stderr) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole file is read again on each 10 ms poll, so a needle written across several writes
    // is still found.
    if ((from_stderr ? Stderr() : Stdout()).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Binding to port 0 lets the kernel choose a free port; the socket is closed before returning, so
// the caller must bind the number again.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A new socket is made on every attempt because a socket whose connect failed is not reused
    // for another attempt.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// onHeader stores names in lowercase, so the lookup lowercases too and returns the first match.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [n, v] : headers) {
    if (n == lower) return v;
  }
  return std::nullopt;
}

namespace {

struct Transfer {
  const HttpRequest* req;
  HttpResponse* resp;
  // sent counts generated pattern bytes and body_pos is the read offset into req.body; each serves
  // one of the two upload modes in onRead.
  std::int64_t sent = 0;
  std::size_t body_pos = 0;
};

std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // body_bytes grows even when the body is discarded, so large downloads can be measured without
  // being kept.
  if (!t->req->discard_body) t->resp->body.append(data, len);
  t->resp->body_bytes += static_cast<std::int64_t>(len);
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // Each status line starts a new header block, so only the final response's headers remain.
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new header block (after 100 Continue)
    return len;
  }
  const auto colon = line.find(':');
  // The blank line that ends a block has no colon and is skipped.
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  t->resp->headers.emplace_back(std::move(name), std::string(value));
  return len;
}

std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t cap = size * n;
  // Pattern bytes are addressed by absolute stream offset: if sent is 16384, the next buffer
  // starts at PatternByte(16384). When nothing is left, 0 is returned, which curl treats as the
  // end of the upload.
  if (t->req->upload_size >= 0) {
    const std::int64_t left = t->req->upload_size - t->sent;
    const std::size_t len = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(cap)));
    for (std::size_t i = 0; i < len; ++i) buf[i] = PatternByte(static_cast<std::uint64_t>(t->sent) + i);
    t->sent += static_cast<std::int64_t>(len);
    return len;
  }
  // Copying stops at the end of req.body; returning 0 there ends the upload.
  const std::size_t len = std::min(cap, t->req->body.size() - t->body_pos);
  std::memcpy(buf, t->req->body.data() + t->body_pos, len);
  t->body_pos += len;
  return len;
}

}  // namespace

HttpResponse Do(const HttpRequest& req) {
  static std::once_flag once;
  // curl_global_init runs once per process, before the first handle is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResponse resp;
  Transfer t{&req, &resp};
  CURL* c = curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // CURL_HTTP_VERSION_2TLS negotiates HTTP/2 over TLS and can fall back to HTTP/1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, req.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // tls12_only sets both the minimum and the maximum to TLS 1.2; otherwise TLS 1.3 is the minimum.
  curl_easy_setopt(c, CURLOPT_SSLVERSION,
                   req.tls12_only ? static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2)
                                   : static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  if (!req.ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca.c_str());
  if (!req.cert.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, req.cert.c_str());
  if (!req.key.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, req.key.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  // NOSIGNAL stops libcurl from using signals for timeouts, which matters when requests run on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // PATH_AS_IS sends dot segments such as "/../" unchanged instead of squashing them.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);

  struct curl_slist* hdrs = nullptr;
  for (const auto& h : req.headers) hdrs = curl_slist_append(hdrs, h.c_str());

  // A body is sent when a pattern size is given, when the body is non-empty, or when send_body
  // requests an empty one.
  const bool upload = req.upload_size >= 0 || !req.body.empty() || req.send_body;
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (upload) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    const std::int64_t len = req.upload_size >= 0 ? req.upload_size : static_cast<std::int64_t>(req.body.size());
    if (req.chunked_upload) {
      // With no INFILESIZE the length is unknown; HTTP/1.1 then gets an explicit chunked header,
      // while HTTP/2 frames the body itself.
      if (!req.http2) hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len));
    }
    // CURLOPT_UPLOAD defaults to PUT, so any other verb is set explicitly.
    if (req.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  const CURLcode rc = curl_easy_perform(c);
  resp.curl_code = rc;
  // The error buffer usually holds a more detailed message than the generic text for the code.
  if (rc != CURLE_OK) resp.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  long v = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &v);
  // HTTP versions map to 20, 11 or 10; any other value gives 0, for example when no response
  // arrived.
  resp.http_version = v == CURL_HTTP_VERSION_2_0 ? 20 : v == CURL_HTTP_VERSION_1_1 ? 11 : v == CURL_HTTP_VERSION_1_0 ? 10 : 0;
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return resp;
}

// Returns the peak (VmHWM) and current (VmRSS) resident sizes in kB, each -1 if the line is
// missing or the process is gone; atol skips the spaces after the six-character prefix.
std::pair<long, long> MemoryKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long hwm = -1, rss = -1;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) hwm = std::atol(line.c_str() + 6);
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
  }
  return {hwm, rss};
}

}  // namespace pelorin::testsupport
