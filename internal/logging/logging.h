// The node's structured logger: one record per line, JSON or key=value text.
//
// Records are formatted outside a lock and written whole, in one write,
// inside it, so records of different threads never interleave. A failed
// write loses the record silently.
//
// Thread-safety: a Logger may be used by any number of threads at once.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace pelorin::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute of a record; values are texts or booleans.
struct Attr {
  std::string_view key;
  std::variant<std::string_view, bool> value;
};

// Where records go: Write is called once per record, under the logger's lock.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view record) = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) = 0;
  virtual void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) = 0;
};

// Builds a logger with the minimum level `level` ("debug", "info", "warn",
// "error", exactly) and the format `format` ("json" or empty, or "text").
// Without a writer, records go to standard output. Errors:
// invalid log level "X" (tested first), invalid log format "X".
base::Result<std::unique_ptr<Logger>> New(std::string_view level, std::string_view format,
                                          std::shared_ptr<Writer> writer = nullptr);

}  // namespace pelorin::logging
