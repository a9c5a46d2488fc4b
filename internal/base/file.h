// Reading small whole files (certificates, keys) at start-up.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace pelorin::base {

// The whole content of the file at `path`; errors read like
// "open /x: no such file or directory" or "read /x: is a directory".
Result<std::string> ReadFile(const std::string& path);

}  // namespace pelorin::base
