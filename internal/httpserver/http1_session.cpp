// HTTP/1.1 (and 1.0) over an established TLS connection: one request at a
// time, keep-alive, streamed request bodies and the reply completion rules
// of handler.h.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "internal/httpserver/reply_common.h"
#include "internal/httpserver/session.h"

namespace pelorin::httpserver::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::buffer_body>;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The request line and header fields together may take 1 MiB; beyond that
// the request is refused with 431.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// The start of each reply body is held back this long, so that short
// replies get a "Content-Length" (see handler.h).
constexpr std::size_t kReplyBufferSize = 2048;
// A request body that the handler left unread is read and thrown away up to
// this many bytes so the connection can be kept; a longer one closes it.
constexpr std::uint64_t kMaxDrain = 256 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kReadBufferSize = 64 * 1024;
// The most a connection holds of what it received but could not parse yet:
// a whole header block, or one chunk-size line or trailer block of a
// chunked body (which the parser does not limit on its own).
constexpr std::size_t kMaxUnparsed = kHeaderLimit + kReadBufferSize;

Clock::time_point deadlineAfter(Clock::time_point start, std::chrono::nanoseconds d) {
  return d.count() > 0 ? start + d : Clock::time_point::max();
}

std::string_view asText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

base::Error ioError(const boost::system::error_code& ec, const IoDeadline& deadline) {
  if (deadline.expired()) return base::Error::New("http: i/o timeout");
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return base::Error::New("unexpected EOF");
  }
  return base::Error::New("http: " + ec.message());
}

// What the session shares with the shutdown callback, which may outlive it.
struct ShutdownLink {
  asio::ip::tcp::socket* socket = nullptr;  // null once the session ended
  bool idle = false;                        // waiting for a request's first byte
};

// The state of one connection.
class Conn {
 public:
  Conn(TlsStream& stream, const SessionConfig& config, ConnControl& control)
      : stream_(stream), config_(config), control_(control), deadline_(stream.next_layer()), buffer_(kMaxUnparsed) {
    // Beast reads at most the buffer's free capacity (at least 512 bytes) at
    // a time; room for a few TLS records keeps body reads large.
    buffer_.reserve(kReadBufferSize);
  }

  TlsStream& stream() { return stream_; }
  const SessionConfig& config() const { return config_; }
  ConnControl& control() { return control_; }
  IoDeadline& deadline() { return deadline_; }
  beast::flat_buffer& buffer() { return buffer_; }

  bool broken() const { return broken_; }
  // The transport failed: nothing more is read or written.
  void MarkBroken() { broken_ = true; }

  // Writes `data` whole before `when`. On failure the connection is broken.
  asio::awaitable<base::Error> WriteAll(std::string_view data, Clock::time_point when) {
    if (broken_) co_return base::Error::New("http: connection closed");
    deadline_.ArmAt(when);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), kTok);
    deadline_.Disarm();
    if (ec || deadline_.expired()) {
      broken_ = true;
      co_return ioError(ec, deadline_);
    }
    co_return base::Error();
  }

 private:
  TlsStream& stream_;
  const SessionConfig& config_;
  ConnControl& control_;
  IoDeadline deadline_;
  beast::flat_buffer buffer_;
  bool broken_ = false;
};

// The per-request view of the request body.
class BodyReader final : public base::AsyncReader {
 public:
  BodyReader(Conn& conn, Parser& parser, bool expect_continue, Clock::time_point read_deadline,
             Clock::time_point write_deadline, std::stop_source& stop)
      : conn_(conn),
        parser_(parser),
        expect_continue_(expect_continue),
        read_deadline_(read_deadline),
        write_deadline_(write_deadline),
        stop_(stop) {}

  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (parser_.is_done()) co_return base::Result<std::size_t>{0, {}};
    if (err_) co_return base::Result<std::size_t>{0, err_};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (auto e = co_await conn_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", write_deadline_)) {
        co_return fail(e);
      }
    }
    for (;;) {
      if (conn_.broken()) co_return fail(base::Error::New("http: connection closed"));
      parser_.get().body().data = buf.data();
      parser_.get().body().size = buf.size();
      conn_.deadline().ArmAt(read_deadline_);
      auto [ec, n] = co_await http::async_read_some(conn_.stream(), conn_.buffer(), parser_, kTok);
      conn_.deadline().Disarm();
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = buf.size() - parser_.get().body().size;
      parser_.get().body().data = nullptr;
      parser_.get().body().size = 0;
      if (ec || conn_.deadline().expired()) {
        conn_.MarkBroken();
        base::Error e = ioError(ec, conn_.deadline());
        if (got > 0) {
          err_ = e;  // reported by the next call
          stop_.request_stop();
          co_return base::Result<std::size_t>{got, {}};
        }
        co_return fail(e);
      }
      if (got > 0 || parser_.is_done()) co_return base::Result<std::size_t>{got, {}};
    }
  }

  bool continue_pending() const { return expect_continue_ && !continue_sent_; }

  // Reads and drops what is left of the body, at most kMaxDrain bytes.
  // Returns true when the body ended.
  asio::awaitable<bool> Drain() {
    std::uint64_t total = 0;
    std::byte scratch[kReadChunk];
    while (!parser_.is_done()) {
      if (continue_pending() || err_ || total > kMaxDrain) co_return false;
      auto [n, e] = co_await Read(scratch);
      if (e) co_return false;
      total += n;
    }
    co_return true;
  }

 private:
  base::Result<std::size_t> fail(base::Error e) {
    err_ = e;
    stop_.request_stop();
    return {0, e};
  }

  Conn& conn_;
  Parser& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  std::stop_source& stop_;
  base::Error err_;
};

// The reply of one request, completed per handler.h.
class Http1Reply final : public ReplyWriter {
 public:
  Http1Reply(Conn& conn, const Request& req, Clock::time_point write_deadline, std::stop_source& stop)
      : conn_(conn),
        head_(req.method == "HEAD"),
        http10_(req.proto_major == 1 && req.proto_minor == 0),
        write_deadline_(write_deadline),
        stop_(stop) {
    buf_.reserve(kReplyBufferSize);
  }

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_fixed_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    status_fixed_ = true;
    fixed_ = headers_;
  }

  asio::awaitable<base::Error> Write(std::span<const std::byte> data) override {
    if (err_) co_return err_;
    if (!status_fixed_) WriteHeader(200);
    if (!BodyAllowedForStatus(status_) || data.empty()) co_return base::Error();
    if (!committed_) {
      if (buf_.size() + data.size() <= kReplyBufferSize) {
        buf_.append(asText(data));
        co_return base::Error();
      }
      co_return co_await commit(data);
    }
    co_return co_await writeBody(data);
  }

  bool Committed() const override { return committed_; }

  void Reset() override {
    if (committed_) return;
    headers_.Clear();
    fixed_.Clear();
    status_ = 0;
    status_fixed_ = false;
    buf_.clear();
  }

  void Abort() override {
    aborted_ = true;
    if (!err_) err_ = base::Error::New("http: reply aborted");
  }

  // Set when the connection must close after this reply.
  void ForceClose() { close_ = true; }
  bool close() const { return close_; }
  bool aborted() const { return aborted_; }

  // Completes the reply after the handler returned. `body_done` tells
  // whether the request body has been read to its end.
  asio::awaitable<void> Finish(bool body_done) {
    if (aborted_ || conn_.broken()) {
      close_ = true;
      co_return;
    }
    if (!status_fixed_) WriteHeader(200);
    if (!committed_) {
      if (!body_done) close_ = true;
      const bool body_allowed = BodyAllowedForStatus(status_);
      if (body_allowed && !fixed_.Has("Content-Length") && !(head_ && buf_.empty())) {
        fixed_.Set("Content-Length", std::to_string(buf_.size()));
      } else if (body_allowed && !head_) {
        if (auto declared = declaredLength(); !declared || *declared != buf_.size()) close_ = true;
      }
      fixed_.Del("Transfer-Encoding");
      std::string out = headerBlock(std::as_bytes(std::span<const char>(buf_.data(), buf_.size())));
      if (body_allowed && !head_) out += buf_;
      if (auto e = co_await conn_.WriteAll(out, write_deadline_)) fail(e);
      co_return;
    }
    // The held-back last piece goes out with the end of the body, in one
    // record and one send.
    std::string out = std::move(pending_);
    pending_.clear();
    if (chunked_) {
      out += "0\r\n\r\n";
    } else if (declared_ && !head_ && written_ != *declared_) {
      close_ = true;
    }
    if (!out.empty()) {
      if (auto e = co_await conn_.WriteAll(out, write_deadline_)) fail(e);
    }
  }

 private:
  std::optional<std::uint64_t> declaredLength() const {
    auto v = fixed_.Get("Content-Length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size() || v->empty()) return std::nullopt;
    return n;
  }

  // The status line and header fields, with "Date" and "Connection" added
  // and the type sniffed from `sniff`.
  std::string headerBlock(std::span<const std::byte> sniff) {
    if (BodyAllowedForStatus(status_)) SniffContentTypeIfNeeded(fixed_, sniff);
    if (!fixed_.Has("Date")) fixed_.Set("Date", DateValue());
    if (auto c = fixed_.Get("Connection"); c && beast::iequals(*c, "close")) close_ = true;
    if (conn_.control().shutting_down()) close_ = true;
    if (close_) {
      fixed_.Set("Connection", "close");
    } else if (http10_) {
      fixed_.Set("Connection", "keep-alive");
    }
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + StatusText(status_) + "\r\n";
    for (const auto& [name, value] : fixed_.fields()) {
      // Field values cannot carry line breaks; drop such a field rather
      // than let it split the header block.
      if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Sends the header block, the buffered start and `more` (the body outgrew
  // the buffer).
  asio::awaitable<base::Error> commit(std::span<const std::byte> more) {
    committed_ = true;
    declared_ = declaredLength();
    if (!declared_) fixed_.Del("Content-Length");
    fixed_.Del("Transfer-Encoding");
    if (!declared_ && !head_) {
      if (http10_) {
        close_ = true;  // HTTP/1.0 has no chunked coding: the end of the body is the close
      } else {
        chunked_ = true;
        fixed_.Set("Transfer-Encoding", "chunked");
      }
    }
    std::string sniff = buf_;
    if (sniff.size() < kSniffLen) sniff.append(asText(more.first(std::min(more.size(), kSniffLen - sniff.size()))));
    std::string out = headerBlock(std::as_bytes(std::span<const char>(sniff.data(), sniff.size())));
    if (!head_) {
      std::string first = std::move(buf_);
      first.append(asText(more));
      appendBody(out, first);
    }
    buf_.clear();
    co_return co_await send(std::move(out));
  }

  asio::awaitable<base::Error> writeBody(std::span<const std::byte> data) {
    if (head_) co_return base::Error();
    std::string out;
    appendBody(out, asText(data));
    co_return co_await send(std::move(out));
  }

  // Sends what was held back and holds back `out`, so that the last piece
  // of a body can leave together with its end (Finish). At most one piece
  // waits; an aborted reply drops it.
  asio::awaitable<base::Error> send(std::string out) {
    base::Error e;
    if (!pending_.empty()) {
      e = co_await conn_.WriteAll(pending_, write_deadline_);
      if (e) fail(e);
    }
    pending_ = std::move(out);
    co_return e;
  }

  void appendBody(std::string& out, std::string_view body) {
    if (declared_ && written_ + body.size() > *declared_) {
      // More than announced: send what fits and let the connection close.
      body = body.substr(0, *declared_ - written_);
      close_ = true;
    }
    written_ += body.size();
    if (chunked_) {
      char size[20];
      auto [p, ec] = std::to_chars(size, size + sizeof size, body.size(), 16);
      (void)ec;
      out.append(size, p);
      out += "\r\n";
      out += body;
      out += "\r\n";
    } else {
      out += body;
    }
  }

  void fail(const base::Error& e) {
    if (!err_) err_ = e;
    close_ = true;
    stop_.request_stop();
  }

  Conn& conn_;
  const bool head_;
  const bool http10_;
  const Clock::time_point write_deadline_;
  std::stop_source& stop_;

  Headers headers_;  // what the handler edits
  Headers fixed_;    // the snapshot taken when the status was fixed
  int status_ = 0;
  bool status_fixed_ = false;
  std::string buf_;  // held-back start of the body
  std::string pending_;  // committed bytes not yet sent (see send)
  bool committed_ = false;
  bool chunked_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  bool aborted_ = false;
  bool close_ = false;
  base::Error err_;
};

// The fixed answers to requests that cannot be parsed.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

void fillRequest(Request& req, const Parser& parser) {
  const auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.has_query = q != std::string::npos;
  req.query = req.has_query ? req.target.substr(q + 1) : std::string();
  for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
  req.proto_major = static_cast<int>(msg.version() / 10);
  req.proto_minor = static_cast<int>(msg.version() % 10);
  if (parser.chunked()) {
    req.content_length = -1;
  } else if (auto cl = parser.content_length()) {
    req.content_length = static_cast<std::int64_t>(*cl);
  } else {
    req.content_length = 0;
  }
}

// The answer to a request whose header parsed but cannot be served safely,
// or empty text. A body must be framed by "Content-Length" or by chunked
// coding alone: a server and a proxy in front of it that read the framing
// differently would see different requests on one connection.
std::string refusal(const Parser& parser) {
  const auto& msg = parser.get();
  auto answer = [](std::string_view status, std::string_view text) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(text);
  };
  const auto hosts = std::count_if(msg.begin(), msg.end(), [](const auto& f) { return f.name() == http::field::host; });
  if (msg.version() == 11 && hosts == 0) {
    return answer("400 Bad Request", "400 Bad Request: missing required Host header");
  }
  if (hosts > 1) return answer("400 Bad Request", "400 Bad Request: too many Host headers");
  std::vector<std::string_view> codings;
  for (const auto& f : msg) {
    if (f.name() != http::field::transfer_encoding) continue;
    for (auto c : http::token_list(f.value())) codings.push_back(c);
  }
  if (codings.empty()) return {};
  // Without chunked as the last coding the body's end cannot be known;
  // HTTP/1.0 has no transfer codings at all.
  if (!parser.chunked() || msg.version() < 11) {
    return answer("400 Bad Request", "400 Bad Request: bad transfer encoding");
  }
  if (codings.size() != 1) return answer("501 Not Implemented", "Unsupported transfer encoding");
  return {};
}

bool expectsContinue(const Parser& parser) {
  const auto& msg = parser.get();
  if (msg.version() < 11) return false;
  auto it = msg.find(http::field::expect);
  return it != msg.end() && beast::iequals(it->value(), "100-continue");
}

}  // namespace

asio::awaitable<void> ServeHttp1(TlsStream& stream, const SessionConfig& config, ConnControl& control) {
  Conn conn(stream, config, control);
  auto link = std::make_shared<ShutdownLink>();
  link->socket = &stream.next_layer();
  control.set_on_shutdown([link] {
    // An idle connection closes at once; a busy one ends after its reply.
    if (link->socket != nullptr && link->idle) {
      boost::system::error_code ignored;
      link->socket->cancel(ignored);
    }
  });
  struct Unlink {
    ShutdownLink& l;
    ConnControl& c;
    ~Unlink() {
      l.socket = nullptr;
      c.set_on_shutdown(nullptr);
    }
  } unlink{*link, control};

  bool first = true;
  for (;;) {
    if (conn.broken() || (!first && control.shutting_down())) co_return;

    // Wait for the request's first byte. The time-outs of a kept-alive
    // connection's next request start with that byte; the first request's
    // start right after the handshake. A shutdown ends this wait at once.
    auto start = Clock::now();
    if (conn.buffer().size() == 0) {
      const auto wait_until =
          first ? std::min(deadlineAfter(start, config.read_timeout), deadlineAfter(start, config.read_header_timeout))
                : deadlineAfter(start, config.idle_timeout);
      link->idle = true;
      conn.deadline().ArmAt(wait_until);
      auto [ec, n] = co_await stream.async_read_some(conn.buffer().prepare(kReadChunk), kTok);
      conn.deadline().Disarm();
      link->idle = false;
      conn.buffer().commit(n);
      if (ec || n == 0 || conn.deadline().expired()) co_return;
      if (!first) start = Clock::now();
    }
    first = false;
    const auto read_deadline = deadlineAfter(start, config.read_timeout);
    const auto header_deadline = std::min(read_deadline, deadlineAfter(start, config.read_header_timeout));

    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // objects have no size limit; bodies are streamed, never held
    conn.deadline().ArmAt(header_deadline);
    auto [ec, n] = co_await http::async_read_header(stream, conn.buffer(), parser, kTok);
    conn.deadline().Disarm();
    (void)n;
    if (ec || conn.deadline().expired()) {
      const bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                               ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (conn.deadline().expired() || !parse_error) {
        co_return;  // the client went away or was too slow; nobody to answer
      }
      IgnoreError(co_await conn.WriteAll(ec == http::error::header_limit ? kHeaderTooLarge : kBadRequest,
                                         deadlineAfter(Clock::now(), std::chrono::seconds(5))));
      co_return;
    }
    if (const std::string answer = refusal(parser); !answer.empty()) {
      IgnoreError(co_await conn.WriteAll(answer, deadlineAfter(Clock::now(), std::chrono::seconds(5))));
      co_return;
    }

    const auto write_deadline = deadlineAfter(Clock::now(), config.write_timeout);
    std::stop_source stop;
    Request req;
    fillRequest(req, parser);
    req.ctx.stop = stop.get_token();
    BodyReader body(conn, parser, expectsContinue(parser), read_deadline, write_deadline, stop);
    req.body = &body;
    Http1Reply reply(conn, req, write_deadline, stop);
    if (!parser.keep_alive()) reply.ForceClose();

    bool failed = false;
    try {
      co_await (*config.handler)(req, reply);
    } catch (const std::exception&) {
      failed = true;  // like a crashed handler: the client gets a cut-off reply
    }
    if (failed) reply.Abort();

    // A body the handler left unread is dropped (bounded) before the reply
    // goes out, so the connection can be kept; otherwise it closes.
    bool body_done = parser.is_done();
    if (!body_done && !reply.Committed() && !conn.broken()) body_done = co_await body.Drain();
    co_await reply.Finish(body_done);
    stop.request_stop();
    if (reply.aborted()) {
      // The connection ends without TLS close_notify: a reply without a
      // length (HTTP/1.0 reads the body up to the close) must not look
      // complete.
      boost::system::error_code ignored;
      stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      co_return;
    }
    if (reply.close() || conn.broken()) co_return;
    if (!parser.is_done() && !co_await body.Drain()) co_return;
  }
}

}  // namespace pelorin::httpserver::detail
