#include "internal/storenode/server/stream.h"

#include <cstddef>
#include <memory>
#include <vector>

#include "internal/storenode/server/reply.h"

namespace pelorin::storenode::server {

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
// Spare copy buffers kept per thread; more than this are freed.
constexpr std::size_t kSpareBuffers = 64;

// A copy buffer taken from the thread's spares (or made, not zeroed) and
// given back when the copy ends, so a small fetch costs no allocation.
class ChunkBuffer {
 public:
  ChunkBuffer() {
    auto& spares = pool();
    if (spares.empty()) {
      buf_ = std::make_unique_for_overwrite<std::byte[]>(kChunkSize);
    } else {
      buf_ = std::move(spares.back());
      spares.pop_back();
    }
  }
  ~ChunkBuffer() {
    auto& spares = pool();
    if (spares.size() < kSpareBuffers) spares.push_back(std::move(buf_));
  }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  std::byte* data() const { return buf_.get(); }

 private:
  static std::vector<std::unique_ptr<std::byte[]>>& pool() {
    thread_local std::vector<std::unique_ptr<std::byte[]>> spares;
    return spares;
  }
  std::unique_ptr<std::byte[]> buf_;
};

}  // namespace

boost::asio::awaitable<void> copyObject(base::Reader& src, httpserver::ReplyWriter& w, bool head, int fail_status,
                                        std::string_view fail_msg) {
  const ChunkBuffer buf;
  for (;;) {
    if (head && w.Committed()) co_return;
    auto [n, err] = src.Read(std::span<std::byte>(buf.data(), kChunkSize));
    if (err) {
      if (!w.Committed()) {
        w.Reset();
        co_await writeErr(w, fail_status, fail_msg);
      } else {
        w.Abort();
      }
      co_return;
    }
    if (n == 0) co_return;
    if (co_await w.Write(std::span<const std::byte>(buf.data(), n))) co_return;
  }
}

}  // namespace pelorin::storenode::server
