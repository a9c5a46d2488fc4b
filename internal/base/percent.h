// Percent-decoding of URL texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::base {

// Decodes every "%" followed by two hexadecimal digits (either case) into
// its byte; with `plus_as_blank` a "+" becomes a blank (form data), else it
// stays. nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_blank = false);

}  // namespace pelorin::base
