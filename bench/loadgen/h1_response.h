// An incremental HTTP/1.1 response reader: status line and headers, then a
// body framed by Content-Length, chunked coding or the end of the connection.
// Body bytes are counted and dropped, never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelorin::bench::loadgen {

class ResponseReader {
 public:
  // Starts a new response. A response to HEAD has no body whatever its
  // headers say.
  void Reset(bool head_request = false);

  // Takes bytes from the connection and returns how many it used; it stops
  // at the end of the response, so the rest belongs to the next one. A
  // malformed response is an error.
  base::Result<std::size_t> Feed(std::string_view data);

  // The connection ended. Completes a response whose body runs until the
  // end of the connection; any other unfinished response is an error.
  base::Error Eof();

  bool done() const { return state_ == State::kDone; }
  int status() const { return status_; }
  // False when the server closes the connection after this response.
  bool keep_alive() const { return keep_alive_; }
  std::uint64_t body_bytes() const { return body_bytes_; }

  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

 private:
  enum class State { kHeader, kBody, kUntilClose, kChunkSize, kChunkData, kChunkDataEnd, kTrailer, kDone };

  base::Error parseHeader();
  // Collects one CRLF-terminated line into line_; true once it is complete.
  base::Result<bool> takeLine(std::string_view data, std::size_t& used);

  State state_ = State::kHeader;
  bool head_request_ = false;
  std::string header_;
  std::string line_;
  int status_ = 0;
  bool keep_alive_ = true;
  std::uint64_t remaining_ = 0;
  std::uint64_t body_bytes_ = 0;
};

}  // namespace pelorin::bench::loadgen
