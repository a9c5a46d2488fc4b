/*
 * Checks DetectContentType against a table of bodies and separately checks that only the first 512
 * bytes are examined. Each table entry becomes one parameterized test named after it. Each body is
 * held in a std::string and passed on as raw bytes, so embedded NUL bytes reach the detector.
 */
#include "internal/httpserver/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace pelorin::httpserver {
namespace {

using namespace std::string_literals;

// Passes the string's bytes by its size rather than up to a NUL, so "abc\x00"s reaches the
// detector as four bytes.
std::string_view detect(const std::string& s) {
  return DetectContentType(std::as_bytes(std::span<const char>(s.data(), s.size())));
}

// One table row: the test name suffix, the body, and the expected media type, compared as text
// with the detector's result.
struct SniffCase {
  const char* name;
  std::string data;
  const char* want;
};

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, Detects) { EXPECT_EQ(detect(GetParam().data), GetParam().want); }

constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBin = "application/octet-stream";

// Builds a box of the form four-byte big-endian size, "ftyp", major brand, four zero bytes, then
// the compatible brands. For mp4("mp42", "") the body is 12 bytes, the size is 16, and the output
// starts with 00 00 00 10.
std::string mp4(std::string brand_at_8, std::string compat) {
  // The zero bytes need the s suffix: as a plain char pointer the literal would end at its first
  // NUL and add nothing.
  std::string body = "ftyp" + brand_at_8 + "\x00\x00\x00\x00"s + compat;
  // The size counts its own four bytes as well as the body.
  std::uint32_t size = static_cast<std::uint32_t>(4 + body.size());
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  return out + body;
}

// Bodies with NUL bytes use the s suffix so the std::string keeps them. "\x41" in the avi and aiff
// rows and "\x61" in the wasm row stand for letters, because a literal letter right after a hex
// escape would be read as more hex digits.
const SniffCase kSniffCases[] = {
    // Markup, after optional white space, case-insensitive, tag-terminated.
    {"doctype", "<!DOCTYPE HTML><html>", kHTML},
    {"doctype_lower", "<!doctype html>", kHTML},
    {"html_after_ws", " \t\r\n\x0c<html><body>", kHTML},
    {"html_mixed_case", "<HtMl>", kHTML},
    {"head", "<HEAD ", kHTML},
    {"script", "<script>x</script>", kHTML},
    {"iframe", "<iframe>", kHTML},
    {"h1", "<h1>T</h1>", kHTML},
    {"div", "<div>", kHTML},
    {"font", "<font>", kHTML},
    {"table", "<table>", kHTML},
    {"anchor", "<a href=x>", kHTML},
    {"style", "<style>", kHTML},
    {"title", "<title>", kHTML},
    {"bold", "<b>", kHTML},
    {"body", "<body>", kHTML},
    {"br", "<br>", kHTML},
    {"para", "<p>", kHTML},
    {"comment", "<!-- x -->", kHTML},
    {"comment_untermimated_tag", "<!--x-->", kText},
    {"tag_without_terminator", "<html", kText},
    {"tag_other_terminator", "<html/>", kText},
    {"prefix_of_longer_tag", "<bx>", kText},
    {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml_after_ws", "\n<?xml", "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.7", "application/pdf"},
    {"pdf_not_after_ws", " %PDF-1.7", kText},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    // Byte order marks count only in bodies of at least four bytes.
    {"utf16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"utf16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"utf8_bom", "\xEF\xBB\xBFhi", kText},
    {"utf16_bom_too_short", "\xFE\xFF"s, kText},
    // Images.
    {"gif87", "GIF87a....", "image/gif"},
    {"gif89", "GIF89a....", "image/gif"},
    {"png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
    {"bmp", "BMxxxx", "image/bmp"},
    {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    // Audio and video.
    {"mp4_major_brand", mp4("mp42", ""), "video/mp4"},
    {"mp4_compatible_brand", mp4("isom", "avc1mp41"), "video/mp4"},
    {"ftyp_other_brand", mp4("qt  ", "isom"), kBin},
    {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"avi", "RIFF\x00\x01\x02\x03\x41VI LIST"s, "video/avi"},
    {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {"mp3_id3", "ID3\x03\x00"s, "audio/mpeg"},
    {"aiff", "FORM\x00\x00\x00\x10\x41IFFCOMM"s, "audio/aiff"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    // Fonts.
    {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
    {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
    {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
    {"otf", "OTTO\x00\x10"s, "font/otf"},
    {"ttc", "ttcf\x00\x01"s, "font/collection"},
    {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
    // Archives and more.
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"wasm", "\x00\x61sm\x01\x00\x00\x00"s, "application/wasm"},
    // Text and binary.
    {"empty", "", kText},
    {"plain", "hello, world\n", kText},
    {"text_with_esc_and_controls", "a\x1B[1mb\tc\r\n\x0c"s, kText},
    {"utf8_text", "caf\xC3\xA9", kText},
    {"nul_byte", "abc\x00"s, kBin},
    {"vertical_tab", "a\x0B"s, kBin},
    {"byte_0x1f", "a\x1F"s, kBin},
    {"json", "{\"a\":1}\n", kText},
};

// Uses each case's name as the test name suffix, so the names in the table must be unique valid
// test identifiers.
INSTANTIATE_TEST_SUITE_P(Sniff, SniffTest, testing::ValuesIn(kSniffCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A NUL at index 512 lies outside the window, so the body reads as text. A NUL at index 511 lies
// inside the window and makes the body binary.
TEST(SniffLimitTest, LooksOnlyAtFirst512Bytes) {
  std::string text(512, 'a');
  EXPECT_EQ(detect(text + "\x00"s), kText) << "a binary byte past 512 is not looked at";
  EXPECT_EQ(detect(std::string(511, 'a') + "\x00"s), kBin);
  // Markup after 512 bytes of white space is not seen.
  EXPECT_EQ(detect(std::string(512, ' ') + "<html>"), kText);
  // 505 spaces plus "<html>" make 511 bytes, so the whole tag, terminator included, falls inside
  // the window.
  EXPECT_EQ(detect(std::string(505, ' ') + "<html>"), kHTML);
}

}  // namespace
}  // namespace pelorin::httpserver
