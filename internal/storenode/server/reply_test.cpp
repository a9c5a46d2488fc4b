/*
 * Pins the exact JSON text of encodeJSON, writeJSON and writeErr, and the output of itoa.
 * Parameterised tables cover number formatting and string escaping value by value. Single tests
 * cover member ordering, failure on non-finite numbers, and the reply's status, headers and write
 * count as a RecordingWriter sees them.
 */
#include "internal/storenode/server/reply.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal/httpserver/testing/recording_writer.h"

namespace pelorin::storenode::server {
namespace {

using httpserver::testutil::RecordingWriter;
using httpserver::testutil::RunAwait;
using namespace std::string_literals;

struct DoubleCase {
  const char* name;
  double value;
  const char* want;
};

class DoubleTest : public testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleTest, ShortestRoundTrip) {
  const DoubleCase& c = GetParam();
  // Each value is wrapped in a one-member object, so the expectation is exactly {"v":<text>}.
  auto got = encodeJSON({{"v", c.value}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "{\"v\":"s + c.want + "}");
}

// Traced examples: 1e-6 gives digits "1" with exponent -6, so the point lands 5 places before the
// digits and yields "0.000001". 1e20 gives "1" followed by 20 zeros. 123456789012345678.0 has the
// shortest digits 12345678901234568 with exponent 17, so one zero is padded to reach 18 digits.
const DoubleCase kDoubleCases[] = {
    {"zero", 0.0, "0"},
    {"negative_zero", -0.0, "-0"},
    {"hundred", 100.0, "100"},
    {"ratio", 73.68421052631578, "73.68421052631578"},
    {"third", 1.0 / 3.0, "0.3333333333333333"},
    {"tenth_sum", 0.1 + 0.2, "0.30000000000000004"},
    {"negative", -2.5, "-2.5"},
    {"small_exponent", 4e-10, "4e-10"},
    {"lower_bound_positional", 1e-6, "0.000001"},
    {"below_lower_bound", 1e-7, "1e-7"},
    {"below_lower_bound_digits", 1.5e-7, "1.5e-7"},
    {"just_below_upper_bound", 1e20, "100000000000000000000"},
    {"upper_bound", 1e21, "1e+21"},
    {"above_upper_bound", 1.5e21, "1.5e+21"},
    {"negative_huge", -1.5e300, "-1.5e+300"},
    {"max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {"denormal_min", std::numeric_limits<double>::denorm_min(), "5e-324"},
    {"large_integer", 123456789012345678.0, "123456789012345680"},
    {"fraction_positional", 0.000123, "0.000123"},
};

INSTANTIATE_TEST_SUITE_P(Reply, DoubleTest, testing::ValuesIn(kDoubleCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct StringCase {
  const char* name;
  std::string in;
  std::string want;  // the JSON text of the string, quotes included
};

class StringTest : public testing::TestWithParam<StringCase> {};

TEST_P(StringTest, Escapes) {
  auto got = encodeJSON({{"s", GetParam().in}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "{\"s\":" + GetParam().want + "}");
}

const StringCase kStringCases[] = {
    {"plain", "abc", "\"abc\""},
    {"empty", "", "\"\""},
    {"quote_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"short_escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
    {"other_controls", "\x00\x01\x1f"s, "\"\\u0000\\u0001\\u001f\""},
    {"html_characters", "<a>&", "\"\\u003ca\\u003e\\u0026\""},
    {"del_and_slash_kept", "\x7f/", "\"\x7f/\""},
    {"utf8_kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
    {"line_separators", "\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
    {"invalid_byte", "a\xFFz", "\"a\\ufffdz\""},
    {"truncated_sequence_per_byte", "\xE2\x82", "\"\\ufffd\\ufffd\""},
    {"overlong_per_byte", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
    {"surrogate_per_byte", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    {"lone_continuation", "\x80x", "\"\\ufffdx\""},
};

INSTANTIATE_TEST_SUITE_P(Reply, StringTest, testing::ValuesIn(kStringCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Names sort by byte value: "B" comes before every lowercase name and a multibyte name after all
// ASCII ones. A disengaged array prints null while an empty one prints [], and the largest uint64
// prints in full.
TEST(EncodeJSONTest, MembersInByteOrderAllKinds) {
  JSONObject obj;
  obj["z"] = true;
  obj["\xC3\xA9"] = std::string("e");  // above every ASCII name
  obj["a_b"] = std::uint64_t{18446744073709551615ull};
  obj["a"] = false;
  obj["B"] = 1.5;
  obj["keys"] = std::optional<std::vector<std::string>>(std::vector<std::string>{"x", "<y>"});
  obj["none"] = std::optional<std::vector<std::string>>();
  obj["empty"] = std::optional<std::vector<std::string>>(std::vector<std::string>{});
  auto got = encodeJSON(obj);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "{\"B\":1.5,\"a\":false,\"a_b\":18446744073709551615,\"empty\":[],"
            "\"keys\":[\"x\",\"\\u003cy\\u003e\"],\"none\":null,\"z\":true,\"\xC3\xA9\":\"e\"}");
}

TEST(EncodeJSONTest, EmptyObject) { EXPECT_EQ(encodeJSON({}).value_or("<fail>"), "{}"); }

TEST(EncodeJSONTest, NonFiniteFails) {
  // A non-finite value fails the whole object, even after a member that encoded successfully.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(encodeJSON({{"a", std::string("x")}, {"v", v}}).has_value()) << v;
  }
}

TEST(WriteJSONTest, ErrorReplyIsExact) {
  RecordingWriter w;
  RunAwait(writeErr(w, 400, "invalid key"));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.header("Content-Type").value_or("<absent>"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":\"invalid key\"}\n");
  // 23 bytes of JSON plus the line feed.
  EXPECT_EQ(w.body().size(), 24u);
  EXPECT_EQ(w.writes(), 1) << "the text and its line feed go in one write";
}

TEST(WriteJSONTest, ErrorMessageEscaped) {
  RecordingWriter w;
  RunAwait(writeErr(w, 500, "a<b"));
  EXPECT_EQ(w.body(), "{\"error\":\"a\\u003cb\"}\n");
}

TEST(WriteJSONTest, ReplacesEarlierContentType) {
  RecordingWriter w;
  // Two earlier values must be replaced by a single application/json field rather than
  // supplemented by a third.
  w.Header().Add("Content-Type", "text/plain");
  w.Header().Add("Content-Type", "text/html");
  RunAwait(writeJSON(w, 201, {{"ok", true}}));
  EXPECT_EQ(w.status(), 201);
  int n = 0;
  for (const auto& [name, value] : w.headers().fields()) {
    if (name == "Content-Type") {
      ++n;
      EXPECT_EQ(value, "application/json");
    }
  }
  EXPECT_EQ(n, 1);
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
}

// The status and headers are still sent, but not a single Write call is made.
TEST(WriteJSONTest, EncodingFailureSendsStatusAndHeadersOnly) {
  RecordingWriter w;
  RunAwait(writeJSON(w, 200, {{"v", std::numeric_limits<double>::infinity()}}));
  EXPECT_TRUE(w.wrote_header());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type").value_or("<absent>"), "application/json");
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.writes(), 0);
}

TEST(WriteJSONTest, FailedWriteIsIgnored) {
  RecordingWriter w;
  // The status is recorded before the failing write, and the coroutine must finish without
  // surfacing the error.
  w.FailWrites(base::Error::New("client gone"));
  RunAwait(writeErr(w, 404, "not found"));  // must simply return
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "");
}

// Both int64 limits are covered, including the minimum, whose magnitude has no positive int64
// counterpart.
TEST(ItoaTest, Decimal) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(7), "7");
  EXPECT_EQ(itoa(3000), "3000");
  EXPECT_EQ(itoa(-42), "-42");
  EXPECT_EQ(itoa(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(itoa(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

}  // namespace
}  // namespace pelorin::storenode::server
