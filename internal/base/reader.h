// Byte-stream interfaces shared by storage and the HTTP layer.
//
// Reader is a synchronous source (an open file); AsyncReader is its awaitable
// twin (a request body arriving from the network). Both return the number of
// bytes placed in `buf`, 0 meaning the end of the stream, or an error.
// A reader is used by one task at a time.
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "internal/base/error.h"

namespace pelorin::base {

class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Closes the underlying resource; the result of closing is ignored.
  virtual ~Reader() = default;

  // REQUIRES: !buf.empty().
  virtual Result<std::size_t> Read(std::span<std::byte> buf) = 0;
};

class AsyncReader {
 public:
  AsyncReader() = default;
  AsyncReader(const AsyncReader&) = delete;
  AsyncReader& operator=(const AsyncReader&) = delete;
  virtual ~AsyncReader() = default;

  // REQUIRES: !buf.empty().
  virtual boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) = 0;
};

}  // namespace pelorin::base
