// Pieces of the local backend that its tests reach directly. Not for use
// outside internal/storage/local.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/storage/backend.h"

namespace pelorin::storage::local {

// The lexically shortest path equal to `path`: runs of "/" become one, "."
// segments go, ".." removes the segment before it (and is dropped directly
// after the leading "/"), and no trailing "/" is left unless the result is
// "/". Never consults the file system.
// REQUIRES: path begins with "/".
std::string clean(std::string_view path);

// How Put stages a new object before it takes the object's name.
enum class Staging {
  kUnnamedFile,  // O_TMPFILE, falling back to a named temporary where refused
  kNamedFile,    // always a uniquely named temporary in the target directory
};

// NewLocal with the staging strategy chosen by the caller; NewLocal itself
// uses Staging::kUnnamedFile where /proc/self/fd is available.
base::Result<std::unique_ptr<Backend>> newLocal(std::string_view root, Staging staging);

}  // namespace pelorin::storage::local
