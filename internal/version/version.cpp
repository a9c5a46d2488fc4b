#include "internal/version/version.h"

#include "internal/base/utf8.h"

#ifndef PELORIN_VERSION_VALUE
#define PELORIN_VERSION_VALUE ""
#endif

namespace pelorin::version {
namespace {

// Set by the build; empty when the build sets nothing.
constexpr std::string_view kValue = PELORIN_VERSION_VALUE;

// Built into the program for builds that set no value.
constexpr std::string_view kFallback = "0.22.0\n";

}  // namespace

std::string versionFrom(std::string_view value, std::string_view fallback) {
  const std::string_view v = base::TrimSpace(value);
  if (!v.empty()) return std::string(v);
  return std::string(base::TrimSpace(fallback));
}

std::string Version() { return versionFrom(kValue, kFallback); }

}  // namespace pelorin::version
