// The storage contract: how request handlers reach stored objects without
// touching paths or files.
//
// A Backend is created once at start-up and shared, read-only, by every
// handler on both listeners. Any number of request tasks may call any
// operation at once, also for the same key; implementations must be safe for
// such use without outside locking, and the contract promises nothing about
// the outcome of simultaneous operations on one key.
//
// Every operation takes the request's context first and the key (or prefix)
// second, and reports failure as an Error beside its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/reader.h"

namespace pelorin::storage {

// "storage: object not found": reported by Get and Stat for a missing
// object, directly or wrapped. Test for it with base::Is, never by text.
const base::Error& ErrObjectNotFound();

// A description of one stored object; a plain value.
struct ObjectInfo {
  std::string Key;  // the key exactly as passed to Stat
  std::int64_t Size = 0;
  std::string ContentType;  // empty when unknown
  // Nanoseconds since the Unix epoch; nullopt is the unset ("zero") time.
  std::optional<std::chrono::system_clock::time_point> LastModified;
  std::string ETag;  // empty when unknown
};

class Backend {
 public:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend() = default;

  // Stores what `source` yields, up to its end, under `key`, replacing any
  // object there. Reads the source but neither owns nor closes it. `size` is
  // the announced length (-1 when unknown) and `content_type` the client's
  // (empty when none); an implementation may ignore both.
  virtual boost::asio::awaitable<base::Error> Put(const base::RequestContext& ctx, std::string_view key,
                                                   base::AsyncReader& source, std::int64_t size,
                                                   std::string_view content_type) const = 0;

  // Returns a reader over the object's bytes; the caller owns it and
  // destroying it closes it. A missing object is reported as an error that
  // is, or wraps, ErrObjectNotFound(). On error `value` is null.
  virtual base::Result<std::unique_ptr<base::Reader>> Get(const base::RequestContext& ctx,
                                                          std::string_view key) const = 0;

  // Returns the object's record without opening its content. A missing
  // object: ErrObjectNotFound() and an all-empty record.
  virtual base::Result<ObjectInfo> Stat(const base::RequestContext& ctx, std::string_view key) const = 0;

  // Removes the object. Deleting a missing object succeeds.
  virtual base::Error Delete(const base::RequestContext& ctx, std::string_view key) const = 0;

  // Returns the keys of all objects that begin, byte for byte, with
  // `prefix` (the empty prefix matches all), in the implementation's order.
  // No match: an empty list and no error. On error there are no keys.
  virtual base::Result<std::vector<std::string>> List(const base::RequestContext& ctx,
                                                      std::string_view prefix) const = 0;

  // Returns a URL through which the object can be fetched for `lifetime`.
  // Backends without such URLs return an error.
  virtual base::Result<std::string> PresignGet(const base::RequestContext& ctx, std::string_view key,
                                               std::chrono::nanoseconds lifetime) const = 0;
};

}  // namespace pelorin::storage
