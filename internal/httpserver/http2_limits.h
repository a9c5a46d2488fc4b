// The fixed limits of the server's HTTP/2 sessions, and a counter that lets
// tests see how much request body a session ever held. Internal to the
// HTTPS server.
//
// Thread-safety: the counter is atomic; everything else is a constant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelorin::httpserver::detail {

// Streams a client may have open at once on one connection.
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 256;
// The flow-control window of each request body. A stream never holds more
// unread body bytes than this, however slowly its handler reads.
inline constexpr std::int32_t kHttp2StreamWindow = 256 * 1024;
// The connection's flow-control window: the most unread body bytes that all
// streams of one connection hold together.
inline constexpr std::int32_t kHttp2ConnectionWindow = 1024 * 1024;
// The largest request header list (names and values plus 32 bytes per
// field) that is served; a larger one gets 431.
inline constexpr std::uint32_t kHttp2MaxHeaderListSize = 1024 * 1024;
// The start of each reply body is held this long to compute its length.
inline constexpr std::size_t kHttp2ReplyBufferSize = 4096;
// Request body bytes that are received and thrown away after the handler
// returned without reading them all; beyond this the reply is sent and the
// stream reset.
inline constexpr std::uint64_t kHttp2DrainLimit = 16ULL * 1024 * 1024;
// Client stream resets tolerated within kHttp2ResetWindowSeconds before
// the connection is closed with ENHANCE_YOUR_CALM.
inline constexpr int kHttp2MaxResets = 1000;
inline constexpr int kHttp2ResetWindowSeconds = 10;

// The largest number of received, not yet read request-body bytes that any
// one stream held since the process started (or since the last reset).
std::size_t Http2PeakBufferedBody();
void ResetHttp2PeakBufferedBody();

}  // namespace pelorin::httpserver::detail
