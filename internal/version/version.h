// The version string of this build.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::version {

// The build's `value` (set at build time) trimmed of white space, or, when
// that is empty, the built-in fallback trimmed. Never fails.
std::string Version();

// Version() for a given value and fallback; exposed for tests.
std::string versionFrom(std::string_view value, std::string_view fallback);

}  // namespace pelorin::version
