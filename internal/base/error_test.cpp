/*
 * Tests Error identity and wrapping, SysError's message form and Quote's escapes through a table
 * of cases. It also covers two helpers from other base headers, TrimSpace and FormatHTTPDate.
 */
#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/base/timefmt.h"
#include "internal/base/utf8.h"

namespace pelorin::base {
namespace {

TEST(ErrorTest, IsFindsSentinelThroughTwoWrapsByIdentity) {
  const Error sentinel = Error::New("storage: object not found");
  // The inner wrap copies the sentinel's text and the outer wrap's text is unrelated; Is still
  // finds the sentinel because it follows nodes, not text.
  const Error twice = Error::Wrap(Error::Wrap(sentinel, "a: " + sentinel.text()), "b: a: x");
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_EQ(twice.cause().cause().text(), "storage: object not found");
  // Same text, other identity: not the sentinel.
  EXPECT_FALSE(Is(Error::New("storage: object not found"), sentinel));
  EXPECT_FALSE(Is(Error(), sentinel));
  EXPECT_FALSE(Is(sentinel, Error()));
  EXPECT_TRUE(Error().ok());
}

TEST(ErrorTest, SysErrorReadsLikeTheSystem) {
  EXPECT_EQ(SysError("open", "/x/y", ENOENT).text(), "open /x/y: no such file or directory");
  EXPECT_EQ(SysError("remove", "/r/d", ENOTEMPTY).text(), "remove /r/d: directory not empty");
}

struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quotes) { EXPECT_EQ(Quote(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, QuoteTest,
                         testing::Values(QuoteCase{"plain", "../x", "\"../x\""},
                                         QuoteCase{"empty", "", "\"\""},
                                         QuoteCase{"quote_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                                         QuoteCase{"controls", std::string("\n\t\x01\x7f", 4), "\"\\n\\t\\x01\\x7f\""},
                                         QuoteCase{"invalid_utf8", "a\xff", "\"a\\xff\""},
                                         QuoteCase{"unicode_kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
                                         QuoteCase{"line_separator", "\xe2\x80\xa8", "\"\\u2028\""},
                                         QuoteCase{"nul", std::string("a\0b", 3), "\"a\\x00b\""}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Utf8Test, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\n0.23.1\r\n"), "0.23.1");
  // U+3000 and NEL are Unicode white space outside ASCII, and TrimSpace removes them as well.
  EXPECT_EQ(TrimSpace("\xe3\x80\x80key\xc2\x85"), "key");  // U+3000, NEL
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

TEST(TimeFmtTest, HTTPDate) {
  using namespace std::chrono;
  // The epoch fell on a Thursday, which checks the weekday lookup.
  EXPECT_EQ(FormatHTTPDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The 999 ms are floored away, so the seconds read 37, not 38.
  EXPECT_EQ(FormatHTTPDate(system_clock::time_point{seconds{784111777} + milliseconds{999}}),
            "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace pelorin::base
