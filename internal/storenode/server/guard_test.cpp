/*
 * Table-driven tests for the guard helpers, where each case table feeds a parameterized suite
 * named by the case's name field. The traversal cases send a request through rejectTraversal
 * around a recording handler. Each expects either a JSON 400 with the handler never called, or a
 * 204 with target and path passed through untouched. The validKey and formValue tables pin down
 * edge cases of splitting, decoding and skipping.
 */
#include "internal/storenode/server/guard.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/httpserver/testing/recording_writer.h"

namespace pelorin::storenode::server {
namespace {

using httpserver::testutil::RecordingWriter;
using httpserver::testutil::TestRequest;

struct GuardCase {
  const char* name;
  const char* method;
  std::string target;
  bool refused;
};

class GuardTest : public testing::TestWithParam<GuardCase> {};

TEST_P(GuardTest, RefusesTraversalOnly) {
  const GuardCase& c = GetParam();
  int calls = 0;
  std::string seen_target, seen_path;
  // The stub counts calls and records what it saw, so refused cases can show next never ran and
  // passed cases can show the request was not rewritten.
  httpserver::Handler next = [&](httpserver::Request& req, httpserver::ReplyWriter& w) -> boost::asio::awaitable<void> {
    ++calls;
    seen_target = req.target;
    seen_path = req.path;
    w.WriteHeader(204);
    co_return;
  };
  httpserver::Handler h = rejectTraversal(next);
  TestRequest t(c.method, c.target);
  RecordingWriter w;
  httpserver::testutil::Serve(h, t.req, w);

  if (c.refused) {
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.header("Content-Type").value_or("<absent>"), "application/json");
    EXPECT_EQ(w.body(), "{\"error\":\"invalid key\"}\n");
  } else {
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(w.status(), 204);
    EXPECT_EQ(seen_target, c.target) << "the request goes on unchanged";
    // The path is expected to be the target up to the first "?", so "/list?prefix=.." gives
    // "/list".
    EXPECT_EQ(seen_path, c.target.substr(0, c.target.find('?')));
  }
}

// Some refused cases have a bad escape only in the query, because the guard decodes the whole
// target. "query_field_not_dotdot" passes because "prefix=.." is one field, not "..", while
// "prefix=a/.." splits off a bare "..".
const GuardCase kGuardCases[] = {
    {"dotdot", "GET", "/obj/a/../b", true},
    {"encoded_dotdot_lower", "GET", "/obj/%2e%2e/b", true},
    {"encoded_dotdot_upper", "GET", "/obj/%2E%2E/b", true},
    {"mixed_encoded_dot", "PUT", "/obj/.%2e/b", true},
    {"encoded_slashes_around_dotdot", "GET", "/obj/a%2F..%2Fb", true},
    {"backslashes", "GET", "/obj/a%5C..%5Cb", true},
    {"raw_backslashes", "GET", "/obj/a\\..\\b", true},
    {"trailing_dotdot", "GET", "/obj/a/..", true},
    {"leading_dotdot", "GET", "/../obj/a", true},
    {"unrouted_path", "GET", "/x/../y", true},
    {"bare_percent_in_query", "GET", "/list?prefix=%", true},
    {"percent_one_digit_at_end", "GET", "/obj/a%2", true},
    {"bad_hex_in_query", "GET", "/healthz?x=%zz", true},
    {"query_traversal", "GET", "/list?prefix=a/../b", true},
    {"query_dotdot_after_slash", "GET", "/list?prefix=a/..", true},
    {"any_method", "POST", "/obj/../x", true},
    {"three_dots", "GET", "/obj/...", false},
    {"dots_inside", "GET", "/obj/a..b", false},
    {"dotdot_prefix", "GET", "/obj/..a", false},
    {"query_field_not_dotdot", "GET", "/list?prefix=..", false},
    {"double_encoded_dotdot", "GET", "/obj/%252e%252e/b", false},
    {"plus_kept", "GET", "/obj/a+b", false},
    {"plain", "GET", "/obj/a/b.txt", false},
    {"root", "GET", "/", false},
    {"dot_segment_left_to_router", "GET", "/obj/./a", false},
    {"unknown_path", "GET", "/nothing", false},
};

// The lambda turns each case's name into the test name suffix, so names within a table must be
// unique.
INSTANTIATE_TEST_SUITE_P(Guard, GuardTest, testing::ValuesIn(kGuardCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct KeyCase {
  const char* name;
  std::string key;
  bool valid;
};

class ValidKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(ValidKeyTest, Decides) { EXPECT_EQ(validKey(GetParam().key), GetParam().valid) << GetParam().key; }

// "dotdot_after_empty_piece" shows an empty piece between two slashes does not stop the scan;
// backslashes are not separators here, unlike in the guard.
const KeyCase kKeyCases[] = {
    {"empty", "", false},
    {"dotdot", "..", false},
    {"inner_dotdot", "a/../b", false},
    {"leading_dotdot", "../a", false},
    {"trailing_dotdot", "a/..", false},
    {"dotdot_after_empty_piece", "a//..", false},
    {"plain", "a", true},
    {"nested", "a/b/c.txt", true},
    {"double_slash", "a//b", true},
    {"leading_slash", "/a", true},
    {"trailing_slash", "a/", true},
    {"backslash_no_separator", "a\\..\\b", true},
    {"three_dots", "...", true},
    {"dot", ".", true},
    {"dotdot_prefix", "..a", true},
    {"slash_only", "/", true},
};

INSTANTIATE_TEST_SUITE_P(Guard, ValidKeyTest, testing::ValuesIn(kKeyCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct FormCase {
  const char* name;
  std::string query;
  const char* field;
  std::string want;
};

class FormValueTest : public testing::TestWithParam<FormCase> {};

TEST_P(FormValueTest, Decodes) {
  const FormCase& c = GetParam();
  EXPECT_EQ(formValue(c.query, c.field), c.want);
}

// "first_wins" and "empty_value_wins" show the first matching pair is returned even when its value
// is empty; "truncated_escape" gives empty text because its only pair is skipped.
const FormCase kFormCases[] = {
    {"simple", "prefix=abc", "prefix", "abc"},
    {"among_others", "a=1&prefix=x/y&b=2", "prefix", "x/y"},
    {"first_wins", "prefix=one&prefix=two", "prefix", "one"},
    {"missing", "a=1", "prefix", ""},
    {"empty_query", "", "prefix", ""},
    {"no_equals", "prefix", "prefix", ""},
    {"value_holds_equals", "t=a=b", "t", "a=b"},
    {"plus_is_blank", "prefix=a+b", "prefix", "a b"},
    {"escapes", "prefix=caf%C3%A9%2Fx%2b", "prefix", "caf\xC3\xA9/x+"},
    {"encoded_name", "pre%66ix=v", "prefix", "v"},
    {"plus_in_name", "a+b=v", "a b", "v"},
    {"semicolon_pair_skipped", "prefix=a;b&prefix=c", "prefix", "c"},
    {"semicolon_in_other_pair", "x=1;2&prefix=c", "prefix", "c"},
    {"bad_escape_skipped", "prefix=%zz&prefix=ok", "prefix", "ok"},
    {"bad_escape_in_name_skipped", "%&prefix=ok", "prefix", "ok"},
    {"truncated_escape", "prefix=%4", "prefix", ""},
    {"empty_pairs", "&&prefix=v&", "prefix", "v"},
    {"empty_value_wins", "prefix=&prefix=v", "prefix", ""},
    {"token_like", "t=abc-_.DEF", "t", "abc-_.DEF"},
};

INSTANTIATE_TEST_SUITE_P(Guard, FormValueTest, testing::ValuesIn(kFormCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pelorin::storenode::server
