// HTTP/2 over an nghttp2 client session: up to --streams requests in flight
// per connection, a reader and a writer task per connection, and a new
// connection when one fails while requests remain.
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/loadgen/client.h"

namespace pelorin::bench::loadgen {

namespace {

using namespace asio::experimental::awaitable_operators;

// Completion token that yields error codes as tuple elements instead of exceptions.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 64 * 1024;
// writer stops pulling frames once a batch reaches this size; the reserve in writer adds headroom
// for the frame that crosses the limit.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Local connection-level receive window, 2^30 bytes, applied in start.
constexpr std::int32_t kConnectionWindow = 1 << 30;

// The NO_COPY flags make nghttp2 keep these pointers rather than copy the bytes, so name and value
// must stay alive while the session needs them. Literals, the Options strings and length_ live as
// long as the connection.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// One HTTP/2 connection after its TLS handshake.
class H2Connection {
 public:
  H2Connection(Worker& w, TlsStream& stream)
      : w_(w), o_(w.shared().opts), stream_(stream), wake_(w.io()), length_(std::to_string(o_.body_size)) {}
  // The session is freed here and not in Run, so it also goes when start fails partway.
  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Runs reader and writer together; the && operator returns only after both have finished.
  asio::awaitable<void> Run() {
    if (auto err = start()) {
      w_.Lost(err.text());
      co_return;
    }
    co_await (reader() && writer());
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
    // Whatever is still open did not complete.
    for (std::size_t i = 0; i < streams_.size(); ++i) w_.Lost(error_.empty() ? "loadgen: connection closed" : error_);
    streams_.clear();
  }

 private:
  struct StreamState {
    Clock::time_point start;
    int status = 0;
    std::uint64_t sent = 0;  // request body bytes handed to the session
  };

  // The callbacks object is needed only until the session exists, so the unique_ptr frees it on
  // every return path. The session gets this as user data so the static callbacks can reach the
  // connection.
  base::Error start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return base::Error::New("loadgen: nghttp2 callbacks");
    std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> own(
        cbs, nghttp2_session_callbacks_del);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    if (nghttp2_session_client_new(&session_, cbs, this) != 0) return base::Error::New("loadgen: nghttp2 session");
    // Server push is disabled and the per-stream window comes from the options. These settings are
    // only queued here and go out with the writer's first mem_send.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o_.window},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
      return base::Error::New("loadgen: nghttp2 settings");
    }
    return {};
  }

  // Submits requests until --streams are in flight or the budget is spent.
  void fill() {
    // streams_ holds only requests in flight, so its size is compared with --streams.
    while (!finishing_ && !budget_done_ && streams_.size() < static_cast<std::size_t>(o_.streams)) {
      if (!w_.Claim()) {
        budget_done_ = true;
        break;
      }
      const std::string path = w_.shared().NextPath();
      nghttp2_nv path_nv = header(":path", path);
      // path is a local string that ends with this loop iteration, so, unlike the other fields,
      // its value must be copied.
      path_nv.flags = NGHTTP2_NV_FLAG_NO_COPY_NAME;  // the session copies the value
      const nghttp2_nv nva[] = {
          header(":method", o_.method),          header(":scheme", "https"),
          header(":authority", o_.target.authority), path_nv,
          header("user-agent", "pelorin-loadgen"),  header("content-length", length_),
      };
      const bool put = o_.method == "PUT";
      nghttp2_data_provider body{};
      body.source.ptr = this;
      body.read_callback = readBody;
      // content-length is the last entry, so passing one fewer entry leaves it out for methods
      // other than PUT.
      const std::int32_t id =
          nghttp2_submit_request(session_, nullptr, nva, put ? std::size(nva) : std::size(nva) - 1,
                                 put ? &body : nullptr, nullptr);
      // A submit failure loses the claimed request and stops submitting on this connection.
      if (id < 0) {
        w_.Lost(std::string("loadgen: submit request: ") + nghttp2_strerror(id));
        budget_done_ = true;
        break;
      }
      // The key is the id returned by the session, which is the id the callbacks receive.
      streams_[id] = StreamState{Clock::now()};
    }
    // All answered and nothing left to ask: say goodbye.
    if (!finishing_ && budget_done_ && streams_.empty()) {
      // terminate_session queues a GOAWAY; the writer sends it and then shuts the socket down.
      finishing_ = true;
      (void)nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    }
  }

  // The writer waits on wake_ with an endless expiry, so cancel() is how the reader and fail()
  // wake it.
  void wake() { wake_.cancel(); }

  // Only the first error is kept. Closing the socket makes a pending read or write fail, which
  // ends the other task.
  void fail(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    finishing_ = true;
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
    wake();
  }

  asio::awaitable<void> reader() {
    std::vector<std::uint8_t> buf(kReadBuffer);
    // Queues the first requests before anything is read; wake then lets the writer send the
    // preface, the settings and those requests.
    fill();
    wake();
    for (;;) {
      auto [err, n] = co_await stream_.async_read_some(asio::buffer(buf), kTok);
      if (err) {
        // Once finishing_ is set, a read error is the expected result of the writer's shutdown and
        // is not reported.
        if (!finishing_) fail("loadgen: read: " + err.message());
        break;
      }
      // mem_recv runs the callbacks below during the call, so finished streams are already removed
      // when fill tops the slots up.
      const ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
      if (rv < 0) {
        fail(std::string("loadgen: HTTP/2: ") + nghttp2_strerror(static_cast<int>(rv)));
        break;
      }
      fill();
      wake();
      // The session wants nothing more, for instance after GOAWAY has been exchanged.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        finishing_ = true;
        break;
      }
    }
    finishing_ = true;
    wake();
  }

  asio::awaitable<void> writer() {
    std::vector<std::uint8_t> out;
    out.reserve(kWriteBatch + 16 * 1024);
    for (;;) {
      out.clear();
      // Drains frames into one buffer so each async_write carries a batch; fill after every frame
      // lets freed slots be refilled within the same batch.
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          fail(std::string("loadgen: HTTP/2: ") + nghttp2_strerror(static_cast<int>(n)));
          co_return;
        }
        if (n == 0) break;
        // data is owned by the session and stays valid only until the next mem_send, so it is
        // copied out.
        out.insert(out.end(), data, data + n);
        fill();
      }
      if (!out.empty()) {
        auto [err, written] = co_await asio::async_write(stream_, asio::buffer(out), kTok);
        if (err) {
          if (!finishing_) fail("loadgen: write: " + err.message());
          co_return;
        }
        // After a write, pulls more frames right away instead of waiting.
        continue;
      }
      if (finishing_) {
        // Everything, the GOAWAY included, is out: end the reader too.
        boost::system::error_code ignored;
        stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        // cancel makes the reader's pending read fail, which the reader ignores because finishing_
        // is set.
        stream_.lowest_layer().cancel(ignored);
        co_return;
      }
      // A max() expiry means only cancel() ends the wait.
      wake_.expires_at(Clock::time_point::max());
      // Woken by cancel(): the "operation aborted" result is the signal.
      (void)co_await wake_.async_wait(kTok);
    }
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    // Reads only the :status pseudo-header of a HEADERS frame on a stream this connection opened;
    // every other header is ignored.
    if (frame->hd.type != NGHTTP2_HEADERS || namelen != 7 || std::memcmp(name, ":status", 7) != 0) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    int code = 0;
    for (std::size_t i = 0; i < valuelen; ++i) {
      // A non-digit or a fourth digit fails the callback, which makes nghttp2 reset that stream,
      // and onStreamClose then counts it as lost. "204" builds 2, 20, 204.
      if (value[i] < '0' || value[i] > '9' || i >= 3) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      code = code * 10 + (value[i] - '0');
    }
    it->second.status = code;
    return 0;
  }

  static int onData(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t len, void* user) {
    // Counts DATA payload bytes of every stream as they arrive.
    static_cast<H2Connection*>(user)->w_.stats().body_bytes += len;
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    // Copied before erase, which invalidates the iterator.
    const StreamState st = it->second;
    self->streams_.erase(it);
    // A final status below 200 means the response never arrived.
    if (st.status >= 200 && (error_code == NGHTTP2_NO_ERROR || error_code == NGHTTP2_CANCEL)) {
      if (self->o_.method == "PUT") self->w_.stats().body_bytes += self->o_.body_size;
      self->w_.stats().Complete(st.status, Clock::now() - st.start);
    } else {
      self->w_.Lost("loadgen: stream closed with HTTP/2 error " + std::string(nghttp2_http2_strerror(error_code)));
    }
    return 0;
  }

  // Called for each DATA frame of a PUT: copies the next slice of the shared body, up to length
  // bytes, and sets EOF once sent reaches the body size. A 40000-byte body read with length 16384
  // each time gives 16384, 16384, then 7232.
  static ssize_t readBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->streams_.find(id);
    // No body is served for a stream the map no longer holds.
    if (it == self->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string& body = self->w_.shared().body;
    const std::size_t n = std::min<std::size_t>(length, body.size() - it->second.sent);
    std::memcpy(buf, body.data() + it->second.sent, n);
    it->second.sent += n;
    if (it->second.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Worker& w_;
  const Options& o_;
  TlsStream& stream_;
  asio::steady_timer wake_;
  std::string length_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, StreamState> streams_;
  bool budget_done_ = false;
  bool finishing_ = false;
  std::string error_;
};

}  // namespace

// Each failed connect spends one request, as in the HTTP/1.1 loop. conn holds a reference to
// stream and is declared after it, so it is destroyed first.
asio::awaitable<void> Worker::h2Connection() {
  while (HasWork()) {
    TlsStream stream(io_, shared_.tls);
    Registration reg(*this, stream);
    if (auto err = co_await Open(stream)) {
      if (!Claim()) break;
      Lost(err.text());
      continue;
    }
    H2Connection conn(*this, stream);
    co_await conn.Run();
  }
}

}  // namespace pelorin::bench::loadgen
