/*
 * Turns the command-line arguments into Options. ParseURL splits an https URL into host, port,
 * path and authority. ParseOptions walks the flags, checks each number with a strict whole-string
 * parse, then checks the required flags and the rules that tie flags together. Every failure comes
 * back as a base::Error with a "loadgen:" message, and --help comes back the same way, carrying
 * the usage text as its error.
 */
#include "bench/loadgen/options.h"

#include <charconv>
#include <limits>

namespace pelorin::bench::loadgen {

namespace {

// Succeeds only when from_chars consumes all of s: "12x", "", a leading "+" or space, and
// out-of-range values all fail.
template <class T>
bool parseNumber(const std::string& s, T& out) {
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && p == end;
}

// The shared error for a flag whose value fails its check, with the value quoted.
base::Error bad(const std::string& flag, const std::string& value) {
  return base::Error::New("loadgen: invalid value for " + flag + ": " + base::Quote(value));
}

}  // namespace

std::string Usage() {
  return "usage: pelorin-loadgen --url https://HOST:PORT/PATH --cert FILE --key FILE --ca FILE [options]\n"
         "  --proto h1|h2          protocol (default h2)\n"
         "  --connections N        connections (default 1)\n"
         "  --streams M            concurrent streams per HTTP/2 connection (default 1)\n"
         "  --requests TOTAL       requests over all connections (default 1)\n"
         "  --duration-limit SEC   hard bound on the run (default 60)\n"
         "  --method GET|PUT       request method (default GET)\n"
         "  --body-size BYTES      PUT body size (default 0)\n"
         "  --threads T            event-loop threads (default 1)\n"
         "  --window BYTES         HTTP/2 stream window (default 16 MiB)\n"
         "  --summary              print one key=value line instead of the report\n"
         "  --unique-paths         append \"-N\" to the path, a new N for every request\n"
         "MB/s counts body bytes (response bodies plus request bodies), 1 MB = 10^6 bytes.\n"
         "Exit status: 0 when every request succeeded with a 2xx status, 1 otherwise, 2 on usage errors.\n";
}

base::Result<Target> ParseURL(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    return {{}, base::Error::New("loadgen: only https URLs are supported: " + base::Quote(url))};
  }
  // The first '/' after the scheme splits authority from path, so a query stays in the path, and a
  // URL with no slash gets "/".
  const std::string rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  Target t;
  t.authority = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string hostport = t.authority;
  if (hostport.empty()) return {{}, base::Error::New("loadgen: URL has no host: " + base::Quote(url))};
  // Bracketed IPv6 literal: "[::1]:8443" gives host "::1" and port "8443". Anything after "]"
  // other than nothing or ":port" fails.
  if (hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string::npos) return {{}, base::Error::New("loadgen: bad IPv6 host: " + base::Quote(url))};
    t.host = hostport.substr(1, close - 1);
    const std::string after = hostport.substr(close + 1);
    if (after.empty()) {
      t.port = "443";
    } else if (after.front() == ':') {
      t.port = after.substr(1);
    } else {
      return {{}, base::Error::New("loadgen: bad host: " + base::Quote(url))};
    }
  } else {
    // The last colon separates the port. With no colon, substr(0, npos) keeps the whole text as
    // host and the port defaults to 443. "host:" leaves an empty port, which fails below.
    const std::size_t colon = hostport.rfind(':');
    t.host = hostport.substr(0, colon);
    t.port = colon == std::string::npos ? "443" : hostport.substr(colon + 1);
  }
  unsigned port = 0;
  // The port must be plain decimal in 1..65535, so "0", "70000" and "https" are rejected.
  if (t.host.empty() || !parseNumber(t.port, port) || port == 0 || port > 65535) {
    return {{}, base::Error::New("loadgen: bad host or port: " + base::Quote(url))};
  }
  return {std::move(t), {}};
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  bool have_url = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Help is returned at once, even when later arguments would be errors.
    if (flag == "--help" || flag == "-h") return {{}, base::Error::New(Usage())};
    if (flag == "--summary") {
      o.summary = true;
      continue;
    }
    if (flag == "--unique-paths") {
      o.unique_paths = true;
      continue;
    }
    // Every flag but the two switches takes the next argument as its value, so an unknown flag in
    // last place is reported as missing a value.
    if (i + 1 >= args.size()) return {{}, base::Error::New("loadgen: missing value for " + flag)};
    const std::string& v = args[++i];
    if (flag == "--url") {
      auto [t, err] = ParseURL(v);
      if (err) return {{}, err};
      o.target = std::move(t);
      have_url = true;
    } else if (flag == "--cert") {
      o.cert = v;
    } else if (flag == "--key") {
      o.key = v;
    } else if (flag == "--ca") {
      o.ca = v;
    } else if (flag == "--proto") {
      if (v == "h1") {
        o.proto = Proto::kH1;
      } else if (v == "h2") {
        o.proto = Proto::kH2;
      } else {
        return {{}, bad(flag, v)};
      }
    } else if (flag == "--method") {
      if (v != "GET" && v != "PUT") return {{}, bad(flag, v)};
      o.method = v;
    } else if (flag == "--body-size") {
      // body_size is unsigned, so a negative value fails to parse.
      if (!parseNumber(v, o.body_size)) return {{}, bad(flag, v)};
    } else if (flag == "--connections") {
      if (!parseNumber(v, o.connections) || o.connections < 1) return {{}, bad(flag, v)};
    } else if (flag == "--streams") {
      if (!parseNumber(v, o.streams) || o.streams < 1) return {{}, bad(flag, v)};
    } else if (flag == "--requests") {
      if (!parseNumber(v, o.requests) || o.requests < 1) return {{}, bad(flag, v)};
    } else if (flag == "--duration-limit") {
      // from_chars for double is in g++ 12's library.
      if (!parseNumber(v, o.duration_limit) || !(o.duration_limit > 0) || o.duration_limit > 86400) {
        return {{}, bad(flag, v)};
      }
    } else if (flag == "--threads") {
      // Threads must be in 1..256; values above the connection count are lowered after the loop.
      if (!parseNumber(v, o.threads) || o.threads < 1 || o.threads > 256) return {{}, bad(flag, v)};
    } else if (flag == "--window") {
      // The window must be at least 65535 and fit in a signed 32-bit value.
      if (!parseNumber(v, o.window) || o.window < 65535 || o.window > std::numeric_limits<std::int32_t>::max()) {
        return {{}, bad(flag, v)};
      }
    } else {
      return {{}, base::Error::New("loadgen: unknown option " + base::Quote(flag))};
    }
  }
  // Required flags are checked only after the loop, so flag order is free and a repeated flag
  // keeps its last value.
  if (!have_url) return {{}, base::Error::New("loadgen: --url is required")};
  if (o.cert.empty() || o.key.empty() || o.ca.empty()) {
    return {{}, base::Error::New("loadgen: --cert, --key and --ca are required")};
  }
  // The method defaults to GET, so --body-size without --method PUT is rejected.
  if (o.method == "GET" && o.body_size != 0) return {{}, base::Error::New("loadgen: --body-size needs --method PUT")};
  // For example, --threads 8 --connections 3 runs 3 threads, which gives each worker at least one
  // connection.
  if (o.threads > o.connections) o.threads = o.connections;
  return {std::move(o), {}};
}

}  // namespace pelorin::bench::loadgen
