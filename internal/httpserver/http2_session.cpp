// HTTP/2 on an established TLS connection: one nghttp2 server session per
// connection and one handler coroutine per stream, all on the connection's
// single-threaded executor, so nothing here takes a lock.
//
// Three coroutines drive a connection: the reader (async_read_some, then
// nghttp2_session_mem_recv), the writer (nghttp2_session_mem_send into a
// fixed buffer, then async_write) and, when time-outs are set, a watchdog.
// Handlers talk to the session only through their Stream (the request body
// reader and the reply writer); anything that queues frames wakes the
// writer.
//
// Memory stays bounded per stream: request bodies are flow-controlled by the
// handler's reads (no automatic WINDOW_UPDATE; nghttp2_session_consume only
// after Read took the bytes), and a reply Write hands its bytes to the data
// provider and waits until nghttp2 has taken them.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/httpserver/http2_limits.h"
#include "internal/httpserver/reply_common.h"
#include "internal/httpserver/session.h"

namespace pelorin::httpserver::detail {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Handlers whose stream is already gone but which have not returned yet
// (a client that opens and resets streams quickly leaves these behind).
// While this many linger, the connection stops reading new frames.
constexpr std::size_t kMaxLingeringHandlers = 256;
constexpr std::size_t kReadBufferSize = 32 * 1024;
constexpr std::size_t kWriteBufferSize = 64 * 1024;

std::atomic<std::size_t> g_peak_buffered_body{0};

void notePeak(std::size_t n) {
  std::size_t cur = g_peak_buffered_body.load(std::memory_order_relaxed);
  while (n > cur && !g_peak_buffered_body.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

const base::Error& errStreamReset() {
  static const base::Error e = base::Error::New("httpserver: http2 stream reset");
  return e;
}
const base::Error& errConnClosed() {
  static const base::Error e = base::Error::New("httpserver: http2 connection closed");
  return e;
}
const base::Error& errAborted() {
  static const base::Error e = base::Error::New("httpserver: reply aborted");
  return e;
}

// Wakes the coroutines waiting on it. Waiters re-check their condition after
// waking; since everything runs on one thread, no wake-up is lost between a
// check and the wait that follows it.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  asio::awaitable<void> Wait() { (void)co_await timer_.async_wait(kAsTuple); }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header names go out in lower case; fields HTTP/2 forbids (connection-
// specific ones) and fields that would corrupt the header block are left out.
bool outgoingField(std::string_view name, std::string_view value, std::string& lname) {
  lname.assign(name);
  for (char& c : lname) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lname.empty() || !std::all_of(lname.begin(), lname.end(), isTokenChar)) return false;
  if (lname == "connection" || lname == "keep-alive" || lname == "proxy-connection" ||
      lname == "transfer-encoding" || lname == "upgrade" || lname == "te") {
    return false;
  }
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
}

class Conn;

// One request stream: its Request, the body reader and the reply writer.
class Stream final : public base::AsyncReader, public ReplyWriter {
 public:
  Stream(Conn& conn, std::int32_t id, const asio::any_io_executor& ex)
      : conn_(conn), id_(id), wake_(ex), started_(Clock::now()) {}

  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::byte> buf) override;

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  asio::awaitable<base::Error> Write(std::span<const std::byte> data) override;
  bool Committed() const override { return committed_; }
  void Reset() override;
  void Abort() override;

  // Completes the reply after the handler returned.
  void Finish();
  // The stream ended before the handler finished (reset by either side, or
  // the connection is gone): reads and writes fail from now on.
  void Fail();
  void DiscardBody();
  void Drain(std::size_t n);
  void SendWaitingReply();
  // The reply may end: the handler is done and the request body ended (or
  // is being cut off).
  bool endReady() const { return body_done_ && (remote_ended_ || drained_ > kHttp2DrainLimit); }
  void ResetStream(std::uint32_t code);

  static ssize_t ReadReply(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*);

  Conn& conn_;
  const std::int32_t id_;
  Request req_;
  std::stop_source stop_;
  Signal wake_;
  const Clock::time_point started_;

  // Request side.
  std::size_t header_bytes_ = 0;
  bool header_overflow_ = false;
  bool headers_done_ = false;
  bool remote_ended_ = false;  // END_STREAM received
  std::vector<std::byte> in_;  // received, unread body bytes from in_off_ on
  std::size_t in_off_ = 0;
  std::uint64_t drained_ = 0;  // body bytes thrown away after the handler finished
  bool continue_checked_ = false;

  // Lifecycle.
  bool handler_running_ = false;
  bool handler_done_ = false;  // the reply is complete as far as the handler goes
  bool failed_ = false;
  bool closed_ = false;     // nghttp2 forgot the stream
  bool rst_sent_ = false;   // we reset it (time-out, abort)
  bool sent_end_ = false;   // END_STREAM went out

  // Reply side.
  Headers headers_;
  Headers fixed_headers_;
  int status_ = 0;  // 0 until fixed
  std::vector<std::byte> buf_;
  bool committed_ = false;
  bool aborted_ = false;
  bool has_provider_ = false;
  bool reply_waiting_ = false;  // complete, held until the request body ended
  Headers final_headers_;
  bool body_done_ = false;
  const std::byte* pend_ = nullptr;  // bytes offered to the data provider
  std::size_t pend_len_ = 0;

 private:
  bool isHead() const { return req_.method == "HEAD"; }
  void sendContinueIfExpected();

  void fixStatus(int status);
  void submitReply(Headers h, bool with_body);
  bool writable() const;
  asio::awaitable<base::Error> offer(const std::byte* p, std::size_t n);
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(TlsStream& stream, const SessionConfig& config, const asio::any_io_executor& ex)
      : stream_(stream),
        config_(config),
        ex_(ex),
        write_wake_(ex),
        read_wake_(ex),
        done_(ex),
        tick_timer_(ex),
        start_(Clock::now()),
        idle_since_(start_),
        reset_window_start_(start_) {}

  ~Conn() {
    // The streams go first: nothing may reach them through nghttp2 any more.
    streams_.clear();
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool Init();
  asio::awaitable<void> Run();
  void StartShutdown();

  // Something was queued for sending.
  void Kick() { write_wake_.Notify(); }
  bool closing() const { return closing_; }
  nghttp2_session* session() { return session_; }
  void HandlerEnded(Stream& s);

 private:
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunkRecv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user);
  static int onStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void startStream(const std::shared_ptr<Stream>& s);
  asio::awaitable<void> runHandler(std::shared_ptr<Stream> s);
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> watchdog();
  void noteReset();
  void noteQuiet();
  void close();

  TlsStream& stream_;
  const SessionConfig& config_;
  asio::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;

  Signal write_wake_;
  Signal read_wake_;
  Signal done_;
  asio::steady_timer tick_timer_;

  bool closing_ = false;
  bool shutdown_ = false;
  bool got_frame_ = false;
  bool calm_ = false;
  int writer_running_ = 0;
  int watchdog_running_ = 0;
  std::size_t handlers_running_ = 0;
  std::size_t lingering_ = 0;
  const Clock::time_point start_;
  Clock::time_point idle_since_;
  Clock::time_point reset_window_start_;
  int resets_in_window_ = 0;
};

// ---- Stream: request body --------------------------------------------------

asio::awaitable<base::Result<std::size_t>> Stream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return base::Result<std::size_t>{0, {}};
  for (;;) {
    if (failed_) co_return base::Result<std::size_t>{0, conn_.closing() ? errConnClosed() : errStreamReset()};
    if (in_off_ < in_.size()) {
      const std::size_t n = std::min(buf.size(), in_.size() - in_off_);
      std::memcpy(buf.data(), in_.data() + in_off_, n);
      in_off_ += n;
      if (in_off_ == in_.size()) {
        in_.clear();
        in_off_ = 0;
      }
      if (!conn_.closing()) {
        // Only now may the client send these bytes again.
        (void)nghttp2_session_consume(conn_.session(), id_, n);
        conn_.Kick();
      }
      co_return base::Result<std::size_t>{n, {}};
    }
    if (remote_ended_) co_return base::Result<std::size_t>{0, {}};
    if (!continue_checked_) {
      continue_checked_ = true;
      sendContinueIfExpected();
    }
    co_await wake_.Wait();
  }
}

// A client that sent "Expect: 100-continue" waits for this interim reply
// before it sends the body; the first read that finds no body asks for it.
void Stream::sendContinueIfExpected() {
  auto expect = req_.headers.Get("expect");
  if (!expect || expect->size() != 12 || committed_ || !writable()) return;
  for (std::size_t i = 0; i < expect->size(); ++i) {
    char c = (*expect)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "100-continue"[i]) return;
  }
  static const std::string kStatus = ":status", kContinue = "100";
  nghttp2_nv nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(kStatus.data())),
                const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(kContinue.data())), kStatus.size(),
                kContinue.size(), NGHTTP2_NV_FLAG_NONE};
  (void)nghttp2_submit_headers(conn_.session(), NGHTTP2_FLAG_NONE, id_, nullptr, &nv, 1, nullptr);
  conn_.Kick();
}

void Stream::DiscardBody() {
  const std::size_t unread = in_.size() - in_off_;
  in_.clear();
  in_.shrink_to_fit();
  in_off_ = 0;
  if (unread == 0 || conn_.closing()) return;
  if (handler_done_ && !failed_ && !closed_) {
    Drain(unread);
  } else {
    // The stream is gone; the connection window gets the bytes back.
    (void)nghttp2_session_consume_connection(conn_.session(), unread);
    conn_.Kick();
  }
}

// Body bytes that arrive after the handler finished are thrown away, and
// the client may send more: many clients take a reset that interrupts their
// upload as a failed request. The reply's end waits for the request's (see
// SendWaitingReply and endReady). A body that goes on past kHttp2DrainLimit
// is cut off: the reply ends, then RST_STREAM NO_ERROR follows.
void Stream::Drain(std::size_t n) {
  const bool was_over = drained_ > kHttp2DrainLimit;
  drained_ += n;
  if (drained_ > kHttp2DrainLimit) {
    (void)nghttp2_session_consume_connection(conn_.session(), n);
    if (!was_over) {
      SendWaitingReply();
      if (has_provider_ && body_done_) (void)nghttp2_session_resume_data(conn_.session(), id_);
    }
    if (sent_end_) ResetStream(NGHTTP2_NO_ERROR);
  } else {
    (void)nghttp2_session_consume(conn_.session(), id_, n);
  }
  conn_.Kick();
}

// ---- Stream: reply ------------------------------------------------------------

bool Stream::writable() const { return !failed_ && !aborted_ && !closed_ && !conn_.closing(); }

void Stream::fixStatus(int status) {
  status_ = status;
  fixed_headers_ = headers_;
}

void Stream::WriteHeader(int status) {
  if (status_ != 0 || committed_ || status < 100 || status > 999) return;
  if (status >= 200) {
    fixStatus(status);
    return;
  }
  // An informational reply goes out at once; the final status is still open.
  if (!writable()) return;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status));
  std::string lname;
  for (const auto& [n, v] : headers_.fields()) {
    if (outgoingField(n, v, lname)) fields.emplace_back(lname, v);
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  (void)nghttp2_submit_headers(conn_.session(), NGHTTP2_FLAG_NONE, id_, nullptr, nva.data(), nva.size(), nullptr);
  conn_.Kick();
}

void Stream::submitReply(Headers h, bool with_body) {
  committed_ = true;
  // Without a body, a provider still carries the END_STREAM when the
  // request body has not ended yet.
  has_provider_ = with_body || !remote_ended_;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status_));
  std::string lname;
  for (const auto& [n, v] : h.fields()) {
    if (outgoingField(n, v, lname)) fields.emplace_back(lname, v);
  }
  if (!h.Has("Date")) fields.emplace_back("date", DateValue());
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.source.ptr = this;
  prd.read_callback = &Stream::ReadReply;
  if (nghttp2_submit_response(conn_.session(), id_, nva.data(), nva.size(), has_provider_ ? &prd : nullptr) != 0) {
    has_provider_ = false;
    aborted_ = true;
  }
  conn_.Kick();
}

ssize_t Stream::ReadReply(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  const std::size_t n = std::min(length, s->pend_len_);
  if (n > 0) {
    std::memcpy(buf, s->pend_, n);
    s->pend_ += n;
    s->pend_len_ -= n;
    if (s->pend_len_ == 0) s->wake_.Notify();
  }
  if (s->pend_len_ == 0 && s->endReady()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

// Hands `n` bytes to the data provider and waits until nghttp2 took them.
asio::awaitable<base::Error> Stream::offer(const std::byte* p, std::size_t n) {
  pend_ = p;
  pend_len_ = n;
  (void)nghttp2_session_resume_data(conn_.session(), id_);
  conn_.Kick();
  while (pend_len_ > 0 && writable()) co_await wake_.Wait();
  if (pend_len_ > 0) {
    pend_ = nullptr;
    pend_len_ = 0;
    co_return aborted_ ? errAborted() : (conn_.closing() ? errConnClosed() : errStreamReset());
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Stream::Write(std::span<const std::byte> data) {
  if (aborted_) co_return errAborted();
  if (conn_.closing()) co_return errConnClosed();
  if (failed_ || closed_) co_return errStreamReset();
  if (status_ == 0) fixStatus(200);
  if (data.empty() || !BodyAllowedForStatus(status_)) co_return base::Error();
  if (!committed_) {
    if (buf_.size() + data.size() <= kHttp2ReplyBufferSize) {
      buf_.insert(buf_.end(), data.begin(), data.end());
      co_return base::Error();
    }
    // The body outgrows the buffer: the headers go out without a length.
    const std::size_t fill = kHttp2ReplyBufferSize - buf_.size();
    buf_.insert(buf_.end(), data.begin(), data.begin() + fill);
    data = data.subspan(fill);
    Headers h = fixed_headers_;
    SniffContentTypeIfNeeded(h, buf_);
    submitReply(std::move(h), !isHead());
    if (!writable()) co_return aborted_ ? errAborted() : errConnClosed();
    if (!isHead()) {
      if (base::Error err = co_await offer(buf_.data(), buf_.size()); err) co_return err;
    }
    buf_.clear();
    buf_.shrink_to_fit();
  }
  if (isHead() || data.empty()) co_return base::Error();
  co_return co_await offer(data.data(), data.size());
}

void Stream::Reset() {
  if (committed_) return;
  status_ = 0;
  headers_.Clear();
  fixed_headers_.Clear();
  buf_.clear();
}

void Stream::ResetStream(std::uint32_t code) {
  if (rst_sent_ || closed_ || conn_.closing()) return;
  rst_sent_ = true;
  (void)nghttp2_submit_rst_stream(conn_.session(), NGHTTP2_FLAG_NONE, id_, code);
  conn_.Kick();
}

void Stream::Abort() {
  if (aborted_ || handler_done_) return;
  aborted_ = true;
  pend_ = nullptr;
  pend_len_ = 0;
  ResetStream(NGHTTP2_INTERNAL_ERROR);
}

void Stream::Fail() {
  if (failed_) return;
  failed_ = true;
  stop_.request_stop();
  DiscardBody();
  wake_.Notify();
}

// A reply that is complete before the request body ended waits for that
// end (or for the drain limit): some clients stop reading once they have a
// complete reply, miss the window updates, and never finish their upload.
void Stream::SendWaitingReply() {
  if (!reply_waiting_ || !writable() || !(remote_ended_ || drained_ > kHttp2DrainLimit)) return;
  reply_waiting_ = false;
  submitReply(std::move(final_headers_), !isHead() && !buf_.empty());
}

void Stream::Finish() {
  handler_done_ = true;
  DiscardBody();
  if (!writable()) return;
  if (!committed_) {
    if (status_ == 0) fixStatus(200);
    Headers h = fixed_headers_;
    const bool allowed = BodyAllowedForStatus(status_);
    if (!allowed) buf_.clear();
    if (allowed) {
      SniffContentTypeIfNeeded(h, buf_);
      // A HEAD reply whose handler wrote nothing announces no length.
      if (!h.Has("Content-Length") && (!buf_.empty() || !isHead())) {
        h.Set("content-length", std::to_string(buf_.size()));
      }
    }
    body_done_ = true;
    pend_ = buf_.data();
    pend_len_ = buf_.size();
    final_headers_ = std::move(h);
    reply_waiting_ = true;
    SendWaitingReply();
  } else {
    body_done_ = true;
    if (has_provider_) (void)nghttp2_session_resume_data(conn_.session(), id_);
  }
  if (sent_end_ && !remote_ended_ && drained_ > kHttp2DrainLimit) ResetStream(NGHTTP2_NO_ERROR);
  conn_.Kick();
}

// ---- Conn: nghttp2 callbacks -----------------------------------------------------

int Conn::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  c->streams_[frame->hd.stream_id] = std::make_shared<Stream>(*c, frame->hd.stream_id, c->ex_);
  return 0;
}

int Conn::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                   const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* c = static_cast<Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* s = c->find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  s->header_bytes_ += namelen + valuelen + 32;
  if (s->header_bytes_ > kHttp2MaxHeaderListSize) s->header_overflow_ = true;
  if (s->header_overflow_) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n.starts_with(':')) {
    if (n == ":method") s->req_.method.assign(v);
    if (n == ":path") s->req_.target.assign(v);
    return 0;
  }
  s->req_.headers.Add(n, v);
  return 0;
}

int Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Conn*>(user);
  c->got_frame_ = true;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto it = c->streams_.find(frame->hd.stream_id);
      if (it == c->streams_.end()) break;
      std::shared_ptr<Stream> s = it->second;
      if (end_stream) {
        s->remote_ended_ = true;
        if (s->has_provider_ && s->body_done_) (void)nghttp2_session_resume_data(c->session_, s->id_);
        s->SendWaitingReply();
      }
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        s->headers_done_ = true;
        c->startStream(s);
      }
      s->wake_.Notify();
      break;
    }
    case NGHTTP2_DATA:
      if (end_stream) {
        if (Stream* s = c->find(frame->hd.stream_id)) {
          s->remote_ended_ = true;
          if (s->has_provider_ && s->body_done_) (void)nghttp2_session_resume_data(c->session_, s->id_);
          s->SendWaitingReply();
          s->wake_.Notify();
        }
      }
      break;
    case NGHTTP2_RST_STREAM:
      c->noteReset();
      break;
    default:
      break;
  }
  return 0;
}

int Conn::onDataChunkRecv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                          std::size_t len, void* user) {
  auto* c = static_cast<Conn*>(user);
  Stream* s = c->find(stream_id);
  if (s != nullptr && s->handler_done_ && !s->failed_) {
    s->Drain(len);
    return 0;
  }
  if (s == nullptr || s->failed_) {
    // Nobody will read these bytes: give the connection window back.
    (void)nghttp2_session_consume_connection(session, len);
    return 0;
  }
  if (s->in_off_ > 0 && s->in_off_ >= s->in_.size() / 2) {
    s->in_.erase(s->in_.begin(), s->in_.begin() + static_cast<std::ptrdiff_t>(s->in_off_));
    s->in_off_ = 0;
  }
  const auto* p = reinterpret_cast<const std::byte*>(data);
  s->in_.insert(s->in_.end(), p, p + len);
  notePeak(s->in_.size() - s->in_off_);
  s->wake_.Notify();
  return 0;
}

int Conn::onStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* c = static_cast<Conn*>(user);
  auto it = c->streams_.find(stream_id);
  if (it == c->streams_.end()) return 0;
  std::shared_ptr<Stream> s = std::move(it->second);
  c->streams_.erase(it);
  s->closed_ = true;
  if (!s->handler_done_) s->Fail();
  s->DiscardBody();
  if (s->handler_running_) ++c->lingering_;
  s->wake_.Notify();
  c->noteQuiet();
  return 0;
}

int Conn::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Conn*>(user);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  Stream* s = c->find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  s->sent_end_ = true;
  if (s->handler_done_ && !s->remote_ended_ && s->drained_ > kHttp2DrainLimit) s->ResetStream(NGHTTP2_NO_ERROR);
  return 0;
}

// ---- Conn: streams -------------------------------------------------------------------

void Conn::startStream(const std::shared_ptr<Stream>& s) {
  Request& r = s->req_;
  r.proto_major = 2;
  r.proto_minor = 0;
  const std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.has_query = q != std::string::npos;
  r.query = r.has_query ? r.target.substr(q + 1) : std::string();
  r.content_length = -1;
  if (s->remote_ended_) {
    r.content_length = 0;
  } else if (auto cl = r.headers.Get("content-length"); cl && !cl->empty()) {
    // nghttp2 has checked that the value is a decimal number.
    std::int64_t n = 0;
    for (char ch : *cl) n = n * 10 + (ch - '0');
    r.content_length = n;
  }
  r.body = s.get();
  r.ctx.stop = s->stop_.get_token();

  if (s->header_overflow_) {
    s->WriteHeader(431);
    s->Finish();
    return;
  }
  s->handler_running_ = true;
  ++handlers_running_;
  asio::co_spawn(ex_, runHandler(s), [this, s](std::exception_ptr) { HandlerEnded(*s); });
}

asio::awaitable<void> Conn::runHandler(std::shared_ptr<Stream> s) {
  // A stream reset before its handler got to run is not served at all.
  if (!s->failed_ && !closing_ && config_.handler != nullptr && *config_.handler) {
    try {
      co_await (*config_.handler)(s->req_, *s);
    } catch (...) {
      s->Abort();
    }
  }
  s->Finish();
}

void Conn::HandlerEnded(Stream& s) {
  s.handler_running_ = false;
  --handlers_running_;
  if (s.closed_) {
    --lingering_;
    read_wake_.Notify();
  }
  // Guards against a handler that threw before Finish ran.
  if (!s.handler_done_) {
    s.Abort();
    s.handler_done_ = true;
  }
  noteQuiet();
  Kick();
  done_.Notify();
}

void Conn::noteQuiet() {
  if (streams_.empty() && handlers_running_ == 0) idle_since_ = Clock::now();
}

void Conn::noteReset() {
  const auto now = Clock::now();
  if (now - reset_window_start_ > std::chrono::seconds(kHttp2ResetWindowSeconds)) {
    reset_window_start_ = now;
    resets_in_window_ = 0;
  }
  if (++resets_in_window_ > kHttp2MaxResets) calm_ = true;
}

// ---- Conn: lifecycle ---------------------------------------------------------------------

bool Conn::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> cbs_guard(
      cbs, nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Conn::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Conn::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Conn::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Conn::onDataChunkRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Conn::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Conn::onFrameSend);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) return false;
  std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> opt_guard(opt, nghttp2_option_del);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Our own reset accounting (noteReset) answers floods with
  // ENHANCE_YOUR_CALM; nghttp2's limiter stays as a looser backstop.
  nghttp2_option_set_stream_reset_rate_limit(opt, 2 * kHttp2MaxResets, 2 * kHttp2MaxResets / kHttp2ResetWindowSeconds);

  if (nghttp2_session_server_new2(&session_, cbs, this, opt) != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kHttp2StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHttp2MaxHeaderListSize},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return false;
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kHttp2ConnectionWindow) != 0) {
    return false;
  }
  return true;
}

void Conn::StartShutdown() {
  if (closing_ || shutdown_) return;
  shutdown_ = true;
  (void)nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
  Kick();
}

void Conn::close() {
  if (closing_) return;
  closing_ = true;
  boost::system::error_code ignored;
  // Pending reads and writes end now; the caller closes the socket.
  stream_.next_layer().cancel(ignored);
  for (auto& [id, s] : streams_) s->Fail();
  tick_timer_.cancel();
  write_wake_.Notify();
  read_wake_.Notify();
  done_.Notify();
}

asio::awaitable<void> Conn::readLoop() {
  std::array<std::uint8_t, kReadBufferSize> rbuf;
  while (!closing_) {
    while (lingering_ >= kMaxLingeringHandlers && !closing_) co_await read_wake_.Wait();
    if (closing_) break;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(rbuf), kAsTuple);
    if (ec || closing_) break;
    const ssize_t rv = nghttp2_session_mem_recv(session_, rbuf.data(), n);
    if (rv < 0) break;
    if (calm_) {
      calm_ = false;
      (void)nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    Kick();
  }
  // The peer is gone or broke the protocol; a fatal nghttp2 error has
  // nothing left worth sending.
  close();
}

asio::awaitable<void> Conn::writeLoop() {
  std::vector<std::uint8_t> wbuf;
  wbuf.reserve(kWriteBufferSize + 16 * 1024);
  while (!closing_) {
    wbuf.clear();
    while (wbuf.size() < kWriteBufferSize) {
      const std::uint8_t* p = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &p);
      if (n < 0) {
        close();
        co_return;
      }
      if (n == 0) break;
      wbuf.insert(wbuf.end(), p, p + n);
    }
    if (!wbuf.empty()) {
      auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(wbuf), kAsTuple);
      (void)written;
      if (ec) {
        close();
        co_return;
      }
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      close();
      co_return;
    }
    co_await write_wake_.Wait();
  }
}

asio::awaitable<void> Conn::watchdog() {
  using std::chrono::nanoseconds;
  nanoseconds shortest = nanoseconds::max();
  for (nanoseconds t : {config_.read_header_timeout, config_.read_timeout, config_.write_timeout,
                        config_.idle_timeout}) {
    if (t > nanoseconds::zero()) shortest = std::min(shortest, t);
  }
  const nanoseconds tick = std::clamp<nanoseconds>(shortest / 10, std::chrono::milliseconds(5), std::chrono::seconds(1));
  while (!closing_) {
    tick_timer_.expires_after(tick);
    (void)co_await tick_timer_.async_wait(kAsTuple);
    if (closing_) break;
    const auto now = Clock::now();
    const auto& cfg = config_;
    if (cfg.idle_timeout > nanoseconds::zero() && streams_.empty() && handlers_running_ == 0 &&
        now - idle_since_ >= cfg.idle_timeout) {
      (void)nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      Kick();
    }
    // A client that never even sends its preface and settings.
    if (cfg.read_header_timeout > nanoseconds::zero() && !got_frame_ && now - start_ >= cfg.read_header_timeout) {
      close();
      break;
    }
    for (auto& [id, s] : streams_) {
      if (s->rst_sent_ || s->failed_) continue;
      const auto age = now - s->started_;
      std::uint32_t code;
      if (cfg.read_header_timeout > nanoseconds::zero() && !s->headers_done_ && age >= cfg.read_header_timeout) {
        code = NGHTTP2_CANCEL;
      } else if (cfg.read_timeout > nanoseconds::zero() && !s->remote_ended_ && age >= cfg.read_timeout) {
        code = NGHTTP2_CANCEL;
      } else if (cfg.write_timeout > nanoseconds::zero() && !s->sent_end_ && age >= cfg.write_timeout) {
        code = NGHTTP2_INTERNAL_ERROR;
      } else {
        continue;
      }
      s->rst_sent_ = true;
      (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
      s->Fail();
      Kick();
    }
  }
}

asio::awaitable<void> Conn::Run() {
  auto self = shared_from_this();
  ++writer_running_;
  asio::co_spawn(ex_, writeLoop(), [self](std::exception_ptr) {
    --self->writer_running_;
    self->close();
    self->done_.Notify();
  });
  if (config_.read_header_timeout.count() > 0 || config_.read_timeout.count() > 0 ||
      config_.write_timeout.count() > 0 || config_.idle_timeout.count() > 0) {
    ++watchdog_running_;
    asio::co_spawn(ex_, watchdog(), [self](std::exception_ptr) {
      --self->watchdog_running_;
      self->done_.Notify();
    });
  }
  try {
    co_await readLoop();
  } catch (...) {
  }
  close();
  // Handlers hold references into this connection: wait until all are done
  // (they fail their reads and writes from now on).
  while (writer_running_ > 0 || watchdog_running_ > 0 || handlers_running_ > 0) co_await done_.Wait();
}

}  // namespace

std::size_t Http2PeakBufferedBody() { return g_peak_buffered_body.load(std::memory_order_relaxed); }
void ResetHttp2PeakBufferedBody() { g_peak_buffered_body.store(0, std::memory_order_relaxed); }

asio::awaitable<void> ServeHttp2(TlsStream& stream, const SessionConfig& config, ConnControl& control) {
  const auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Conn>(stream, config, ex);
  if (!conn->Init()) co_return;
  std::weak_ptr<Conn> weak = conn;
  control.set_on_shutdown([weak] {
    if (auto c = weak.lock()) c->StartShutdown();
  });
  co_await conn->Run();
  control.set_on_shutdown({});
}

}  // namespace pelorin::httpserver::detail
