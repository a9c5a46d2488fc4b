// The local directory backend: every object is one regular file below a root
// directory, at clean(root + "/" + key).
//
// Writes are atomic replacements: the new content goes to an unnamed (or,
// where the file system refuses that, a uniquely named) file in the target
// directory and takes the object's name in one rename after the whole copy
// succeeded. A reader sees the old object or the new one, never a mixture.
//
// Thread-safety: the backend holds nothing mutable; see storage::Backend.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/storage/backend.h"

namespace pelorin::storage::local {

// Makes `root` absolute (against the working directory) and clean, creates
// it with any missing parents (0755, reduced by the umask) and returns the
// backend. Errors: "storage: resolve root: %w", "storage: create root: %w".
base::Result<std::unique_ptr<Backend>> NewLocal(std::string_view root);

}  // namespace pelorin::storage::local
