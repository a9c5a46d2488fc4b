#include "internal/httpserver/sniff.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace pelorin::httpserver {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

bool isWS(std::uint8_t b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// Tag-terminating byte after an HTML signature.
bool isTT(std::uint8_t b) { return b == ' ' || b == '>'; }

// Bytes that never appear in text.
bool isBinary(std::uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

std::size_t firstNonWS(Bytes data) {
  std::size_t i = 0;
  while (i < data.size() && isWS(data[i])) ++i;
  return i;
}

// Case-insensitive HTML signature (given in upper case) followed by a
// tag-terminating byte.
bool matchHTML(Bytes data, std::string_view sig) {
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    std::uint8_t s = static_cast<std::uint8_t>(sig[i]);
    std::uint8_t d = data[i];
    if (s >= 'A' && s <= 'Z') d &= 0xDF;
    if (d != s) return false;
  }
  return isTT(data[sig.size()]);
}

// Exact prefix.
bool matchPrefix(Bytes data, std::string_view sig) {
  if (data.size() < sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    if (data[i] != static_cast<std::uint8_t>(sig[i])) return false;
  }
  return true;
}

// Prefix under a mask: data[i] & mask[i] == pat[i].
bool matchMasked(Bytes data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((data[i] & static_cast<std::uint8_t>(mask[i])) != static_cast<std::uint8_t>(pat[i])) return false;
  }
  return true;
}

// The "ftyp" box of an MP4 file whose major or a compatible brand starts
// with "mp4".
bool matchMP4(Bytes data) {
  if (data.size() < 12) return false;
  std::uint32_t box = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                      (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
  if (data.size() < box || box % 4 != 0) return false;
  if (!matchPrefix(data.subspan(4), "ftyp")) return false;
  if (matchPrefix(data.subspan(8), "mp4")) return true;
  // Bytes 12..15 are the minor version; compatible brands follow.
  for (std::size_t at = 16; at < box; at += 4) {
    if (matchPrefix(data.subspan(at), "mp4")) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 17> kHTMLSigs = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",  "<!--",
};

using namespace std::string_view_literals;

// Embedded OpenType: 34 arbitrary bytes, then "LP".
bool matchEOT(Bytes data) { return data.size() >= 36 && data[34] == 'L' && data[35] == 'P'; }

// One binary signature: an exact prefix (empty mask), a prefix under a mask,
// or a special check.
struct Sig {
  std::string_view pat;
  std::string_view mask;
  std::string_view type;
  bool (*check)(Bytes) = nullptr;
};

bool matches(const Sig& s, Bytes data) {
  if (s.check != nullptr) return s.check(data);
  if (s.mask.empty()) return matchPrefix(data, s.pat);
  return matchMasked(data, s.mask, s.pat);
}

constexpr std::string_view kRIFFMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// Signatures tried at the very start of the body, in order, after the
// markup signatures.
const Sig kSigs[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    // Byte order marks: the masks make the bytes after the mark count only
    // as being present.
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00\x41IFF"sv, kRIFFMask, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, kRIFFMask, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, kRIFFMask, "audio/wave"},
    {{}, {}, "video/mp4", matchMP4},
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    // Fonts.
    {{}, {}, "application/vnd.ms-fontobject", matchEOT},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, {}, "application/wasm"},
};

}  // namespace

std::string_view DetectContentType(std::span<const std::byte> raw) {
  Bytes data(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size() < kSniffLen ? raw.size() : kSniffLen);

  // Markup may follow leading white space.
  Bytes trimmed = data.subspan(firstNonWS(data));
  for (std::string_view sig : kHTMLSigs) {
    if (matchHTML(trimmed, sig)) return "text/html; charset=utf-8";
  }
  if (matchPrefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";

  for (const Sig& sig : kSigs) {
    if (matches(sig, data)) return sig.type;
  }

  for (std::uint8_t b : data) {
    if (isBinary(b)) return kOctetStream;
  }
  return kTextPlain;
}

}  // namespace pelorin::httpserver
