// HTTP/1.1 over keep-alive connections: one request at a time per
// connection; a new connection when the server closes one or a request fails.
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/loadgen/client.h"
#include "bench/loadgen/h1_response.h"

namespace pelorin::bench::loadgen {

namespace {

// Completion token that yields error codes as tuple elements instead of exceptions.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 64 * 1024;

// Builds the request head. For PUT it adds the length of the shared body, which is written as a
// second buffer after the head.
std::string requestHead(const Options& o, const std::string& path) {
  std::string r = o.method + " " + path + " HTTP/1.1\r\nHost: " + o.target.authority +
                  "\r\nUser-Agent: pelorin-loadgen\r\n";
  if (o.method == "PUT") {
    r += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(o.body_size) + "\r\n";
  }
  r += "\r\n";
  return r;
}

}  // namespace

asio::awaitable<void> Worker::h1Connection() {
  const Options& o = shared_.opts;
  // Built once and reused, unless unique paths need a new head for every request.
  std::string head = requestHead(o, o.target.path);
  const bool put = o.method == "PUT";
  // One read buffer for every connection this coroutine opens; begin and end are reset for each
  // connection.
  std::vector<char> buf(kReadBuffer);
  ResponseReader reader;

  while (HasWork()) {
    TlsStream stream(io_, shared_.tls);
    // Registering before Open lets the deadline timer close a socket that is stuck in connect or
    // in the handshake.
    Registration reg(*this, stream);
    if (auto err = co_await Open(stream)) {
      // A failed connect spends one request from the budget, so repeated failures use it up; when
      // nothing is left to claim the loop ends.
      if (!Claim()) break;
      Lost(err.text());
      continue;
    }
    std::size_t begin = 0, end = 0;  // unread bytes in buf
    bool reuse = true;
    while (reuse) {
      // co_return rather than break: with no request left, this coroutine has no more work.
      if (!Claim()) co_return;
      if (o.unique_paths) head = requestHead(o, shared_.NextPath());
      const auto start = Clock::now();
      const std::array<asio::const_buffer, 2> out{asio::buffer(head),
                                                  put ? asio::buffer(shared_.body) : asio::const_buffer()};
      auto [werr, wn] = co_await asio::async_write(stream, out, kTok);
      if (werr) {
        Lost("loadgen: write: " + werr.message());
        break;
      }
      reader.Reset();
      base::Error failed;
      while (!reader.done()) {
        // Reads again only when every buffered byte has been used. Bytes left after a response
        // stay in buf for the next one.
        if (begin == end) {
          auto [rerr, n] = co_await stream.async_read_some(asio::buffer(buf), kTok);
          if (rerr == asio::error::eof || rerr == asio::ssl::error::stream_truncated) {
            failed = reader.Eof();
            // A clean close ends a body that runs until the connection closes; that connection
            // cannot carry another request.
            if (!failed) reuse = false;
            break;
          }
          if (rerr) {
            failed = base::Error::New("loadgen: read: " + rerr.message());
            break;
          }
          begin = 0;
          end = n;
        }
        auto [used, perr] = reader.Feed(std::string_view(buf.data() + begin, end - begin));
        begin += used;
        if (perr) {
          failed = perr;
          break;
        }
      }
      if (failed) {
        Lost(failed.text());
        break;
      }
      // For PUT the uploaded body also counts toward body_bytes.
      stats_.body_bytes += reader.body_bytes() + (put ? o.body_size : 0);
      stats_.Complete(reader.status(), Clock::now() - start);
      if (!reader.keep_alive()) reuse = false;
    }
  }
}

}  // namespace pelorin::bench::loadgen
