/*
 * Parses HTTP/1.1 responses from arbitrary slices of bytes with a state machine. Feed collects
 * header bytes up to the blank line, and then parseHeader reads the status and framing headers and
 * picks the body state. After that, Feed counts body bytes under Content-Length, chunked coding or
 * until close. takeLine gathers the CRLF-ended lines of chunked coding in line_ across calls.
 * Reset must run before each response, and Eof must run when the connection ends before done().
 */
#include "bench/loadgen/h1_response.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace pelorin::bench::loadgen {

namespace {

// Case-insensitive ASCII comparison; the cast to unsigned char keeps tolower defined for bytes
// above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs, the whitespace allowed around header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `value` holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  // Example: for "gzip, Chunked", the piece "gzip" fails, then " Chunked" is trimmed and matches
  // "chunked".
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

base::Error malformed(std::string_view what) { return base::Error::New("loadgen: malformed response: " + std::string(what)); }

}  // namespace

void ResponseReader::Reset(bool head_request) {
  state_ = State::kHeader;
  head_request_ = head_request;
  header_.clear();
  line_.clear();
  status_ = 0;
  keep_alive_ = true;
  remaining_ = 0;
  body_bytes_ = 0;
}

// Expects header_ to hold the status line and headers through the final CRLFCRLF, which Feed
// guarantees.
base::Error ResponseReader::parseHeader() {
  std::string_view h(header_);
  std::size_t eol = h.find("\r\n");
  std::string_view status_line = h.substr(0, eol);
  // "HTTP/1.x SSS reason"
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') {
    return malformed("status line");
  }
  const bool http10 = status_line[7] == '0';
  // Parsing covers only indexes 9 to 11, and p must reach 12, so "20x" stops early and is refused.
  auto [p, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, status_);
  if (ec != std::errc() || p != status_line.data() + 12 || status_ < 100 || status_ > 999) {
    return malformed("status code");
  }
  // HTTP/1.0 closes by default unless a Connection: keep-alive header follows.
  keep_alive_ = !http10;
  bool chunked = false;
  bool have_length = false;
  std::uint64_t length = 0;
  h.remove_prefix(eol + 2);
  while (!h.empty()) {
    eol = h.find("\r\n");
    const std::string_view line = h.substr(0, eol);
    // A last line without CRLF is consumed whole.
    h.remove_prefix(eol == std::string_view::npos ? h.size() : eol + 2);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed("header line");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      std::uint64_t n = 0;
      auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (e != std::errc() || q != value.data() + value.size() || value.empty()) return malformed("Content-Length");
      // A repeated Content-Length is accepted only with the same value.
      if (have_length && n != length) return malformed("conflicting Content-Length");
      have_length = true;
      length = n;
    } else if (iequals(name, "transfer-encoding")) {
      if (hasToken(value, "chunked")) chunked = true;
    } else if (iequals(name, "connection")) {
      if (hasToken(value, "close")) keep_alive_ = false;
      // When both tokens appear, keep-alive wins because it is checked last.
      if (hasToken(value, "keep-alive")) keep_alive_ = true;
    }
  }
  // 101 is excluded because it is final for a protocol switch. For other 1xx codes, header_ is
  // cleared and the state stays kHeader, so Feed goes on to read the final response's header from
  // the bytes that follow.
  if (status_ >= 100 && status_ < 200 && status_ != 101) {
    // An interim response: the final one follows.
    header_.clear();
    status_ = 0;
    keep_alive_ = true;
    return {};
  }
  // These responses have no body, whatever Content-Length says.
  if (head_request_ || status_ == 204 || status_ == 304 || status_ == 101) {
    state_ = State::kDone;
  } else if (chunked) {
    state_ = State::kChunkSize;
  } else if (have_length) {
    remaining_ = length;
    state_ = length == 0 ? State::kDone : State::kBody;
  } else {
    // With no framing, the body ends only with the connection, which therefore cannot be reused.
    state_ = State::kUntilClose;
    keep_alive_ = false;
  }
  return {};
}

// Advances used by the bytes taken even when the line is incomplete or an error is returned. On
// success the CRLF is stripped from line_; a line ending in LF without CR is refused.
base::Result<bool> ResponseReader::takeLine(std::string_view data, std::size_t& used) {
  const std::size_t nl = data.find('\n');
  const std::size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
  line_.append(data.substr(0, take));
  used += take;
  if (line_.size() > 4096) return {false, malformed("chunk line too long")};
  if (nl == std::string_view::npos) return {false, {}};
  if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return {false, malformed("bare LF")};
  line_.resize(line_.size() - 2);
  return {true, {}};
}

base::Result<std::size_t> ResponseReader::Feed(std::string_view data) {
  std::size_t used = 0;
  // Stops at kDone without taking more, so the bytes of the next response are left unused.
  while (used < data.size() && state_ != State::kDone) {
    const std::string_view rest = data.substr(used);
    switch (state_) {
      case State::kHeader: {
        const std::size_t old = header_.size();
        header_.append(rest);
        // Searching from three bytes before the old end finds a CRLFCRLF split across calls, such
        // as "\r\n\r" followed by "\n".
        const std::size_t from = old >= 3 ? old - 3 : 0;
        const std::size_t end = header_.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          // The size limit is checked only while the end marker is still missing.
          if (header_.size() > kMaxHeaderBytes) return {used, malformed("header too large")};
          used += rest.size();
          break;
        }
        // end + 4 is the full header length, and old bytes were already counted in earlier calls.
        // With old 10 and end 20, used grows by 14.
        used += end + 4 - old;
        // Drops the body bytes appended past the header; the next pass of the loop reads them
        // again from data at used.
        header_.resize(end + 4);
        if (auto err = parseHeader()) return {used, err};
        break;
      }
      case State::kBody: {
        const std::uint64_t n = std::min<std::uint64_t>(remaining_, rest.size());
        remaining_ -= n;
        body_bytes_ += n;
        used += n;
        if (remaining_ == 0) state_ = State::kDone;
        break;
      }
      case State::kUntilClose:
        // Takes everything offered; only Eof ends this state.
        body_bytes_ += rest.size();
        used += rest.size();
        break;
      case State::kChunkSize: {
        auto [complete, err] = takeLine(rest, used);
        if (err) return {used, err};
        if (!complete) break;
        std::string_view size = line_;
        // Chunk extensions after ';' are ignored, as in "a;x=y".
        size = trim(size.substr(0, size.find(';')));
        std::uint64_t n = 0;
        // Base 16 accepts both letter cases, so "A" and "a" both give 10.
        auto [q, e] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
        if (size.empty() || e != std::errc() || q != size.data() + size.size()) return {used, malformed("chunk size")};
        line_.clear();
        remaining_ = n;
        // A zero size ends the data; trailer lines follow until an empty one.
        state_ = n == 0 ? State::kTrailer : State::kChunkData;
        break;
      }
      case State::kChunkData: {
        const std::uint64_t n = std::min<std::uint64_t>(remaining_, rest.size());
        remaining_ -= n;
        body_bytes_ += n;
        used += n;
        if (remaining_ == 0) state_ = State::kChunkDataEnd;
        break;
      }
      case State::kChunkDataEnd: {
        auto [complete, err] = takeLine(rest, used);
        if (err) return {used, err};
        if (!complete) break;
        // The line after chunk data must be empty; any byte before its CRLF is refused.
        if (!line_.empty()) return {used, malformed("chunk not followed by CRLF")};
        state_ = State::kChunkSize;
        break;
      }
      case State::kTrailer: {
        auto [complete, err] = takeLine(rest, used);
        if (err) return {used, err};
        if (!complete) break;
        // Trailer fields are skipped, and the empty line ends the response.
        const bool last = line_.empty();
        line_.clear();
        if (last) state_ = State::kDone;
        break;
      }
      case State::kDone:
        break;
    }
  }
  return {used, {}};
}

base::Error ResponseReader::Eof() {
  if (state_ == State::kUntilClose) {
    state_ = State::kDone;
    return {};
  }
  // A response that completed earlier is not affected by the close.
  if (state_ == State::kDone) return {};
  return base::Error::New("loadgen: connection closed before the response was complete");
}

}  // namespace pelorin::bench::loadgen
