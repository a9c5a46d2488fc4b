// Command-line options of the load generator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pelorin::bench::loadgen {

enum class Proto { kH1, kH2 };

// The parts of an "https://host[:port]/path" URL.
struct Target {
  std::string host;       // without brackets for IPv6 literals
  std::string port;       // "443" when the URL names none
  std::string path;       // starts with "/", query included
  std::string authority;  // host[:port] as written, for Host and :authority
};

struct Options {
  Target target;
  std::string cert, key, ca;
  Proto proto = Proto::kH2;
  std::string method = "GET";
  std::uint64_t body_size = 0;
  int connections = 1;
  int streams = 1;  // concurrent streams per HTTP/2 connection
  std::int64_t requests = 1;
  double duration_limit = 60;  // seconds; a hard bound on the whole run
  int threads = 1;
  std::uint32_t window = 16u << 20;  // HTTP/2 initial stream window
  bool summary = false;              // one key=value line instead of the report
  bool unique_paths = false;         // "-N" after the path, N counting requests
};

// Parses an https URL; other schemes, a missing host or an empty port fail.
base::Result<Target> ParseURL(const std::string& url);

// Parses argv (without argv[0]). "--help" yields an error whose text is the
// usage text.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string Usage();

}  // namespace pelorin::bench::loadgen
