/*
 * Checks envOr's fallback rule with one parameterised test. Each case sets or unsets a single
 * variable, reads it back, then unsets it so nothing carries over to the next case.
 */
#include "cmd/store/startup.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace pelorin::cmd {
namespace {

struct EnvCase {
  const char* name;
  const char* value;  // nullptr: unset
  const char* want;
};

class EnvOrTest : public testing::TestWithParam<EnvCase> {};

TEST_P(EnvOrTest, SetButEmptyCountsAsUnset) {
  const auto& c = GetParam();
  if (c.value) {
    ::setenv("PELORIN_TEST_ENVOR", c.value, 1);
  } else {
    ::unsetenv("PELORIN_TEST_ENVOR");
  }
  EXPECT_EQ(envOr("PELORIN_TEST_ENVOR", "fallback"), c.want);
  ::unsetenv("PELORIN_TEST_ENVOR");
}

// The last case shows that envOr neither trims nor changes case; only an empty value falls back.
INSTANTIATE_TEST_SUITE_P(Cases, EnvOrTest,
                         testing::Values(EnvCase{"unset", nullptr, "fallback"}, EnvCase{"empty", "", "fallback"},
                                         EnvCase{"set", "text", "text"},
                                         EnvCase{"kept_as_is", " INFO ", " INFO "}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pelorin::cmd
