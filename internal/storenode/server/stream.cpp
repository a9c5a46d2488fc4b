#include "internal/storenode/server/stream.h"

#include <cstddef>
#include <memory>

#include "internal/storenode/server/reply.h"

namespace pelorin::storenode::server {

namespace {
constexpr std::size_t kChunkSize = 64 * 1024;
}  // namespace

boost::asio::awaitable<void> copyObject(base::Reader& src, httpserver::ReplyWriter& w, int fail_status,
                                        std::string_view fail_msg) {
  const auto buf = std::make_unique<std::byte[]>(kChunkSize);
  for (;;) {
    auto [n, err] = src.Read(std::span<std::byte>(buf.get(), kChunkSize));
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
    if (co_await w.Write(std::span<const std::byte>(buf.get(), n))) co_return;
  }
}

}  // namespace pelorin::storenode::server
