/*
 * Checks how the version string is trimmed and when the fallback is used. A table of value and
 * fallback pairs runs as one parameterized case per row, and one more test checks the value this
 * build actually produces.
 */
#include "internal/version/version.h"

#include <string>

#include <gtest/gtest.h>

namespace pelorin::version {
namespace {

struct Case {
  const char* name;
  std::string value;
  std::string fallback;
  std::string want;
};

// The fallback is used only when the trimmed value is empty. The last two rows show that an empty
// or all-blank fallback gives an empty string rather than a failure.
const Case kCases[] = {
    {"PlainValue", "0.23.1", "0.22.0\n", "0.23.1"},
    {"ValueWithBlanksAndLineEnd", "  0.23.1\r\n", "0.22.0\n", "0.23.1"},
    {"ValueWithTabsAndNBSP", "\t\xC2\xA0" "0.23.1\xE2\x80\x83\n", "0.22.0\n", "0.23.1"},
    {"InnerBlankKept", " 0.23.1 rc1 ", "0.22.0\n", "0.23.1 rc1"},
    {"EmptyValueUsesFallback", "", "0.22.0\n", "0.22.0"},
    {"WhiteValueUsesFallback", " \t\r\n\v\f", "\n 0.22.0 \n", "0.22.0"},
    {"UnicodeWhiteValueUsesFallback", "\xE3\x80\x80\xE2\x80\xA8", "0.22.0\n", "0.22.0"},
    {"BothEmpty", "", "", ""},
    {"BothWhite", " \n", "\t\n", ""},
};

class VersionFromTest : public testing::TestWithParam<Case> {};

TEST_P(VersionFromTest, Trims) {
  const Case& c = GetParam();
  EXPECT_EQ(versionFrom(c.value, c.fallback), c.want);
}

// The name lambda returns each row's name, so results show up as
// Table/VersionFromTest.Trims/<name>.
INSTANTIATE_TEST_SUITE_P(Table, VersionFromTest, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(VersionTest, ThisBuild) {
  // The build sets 0.22.0 and the fallback is the same text with a line end.
  EXPECT_EQ(Version(), "0.22.0");
}

}  // namespace
}  // namespace pelorin::version
