/*
 * Turns log calls into single-line records, either JSON or key=value text, and hands each finished
 * record to a shared Writer. NewWithClock checks the level and format names, defaults the writer
 * to standard output, reads the time zone once and builds a LoggerImpl. New is the same with an
 * empty Clock, so times come from system_clock and offsets from the local zone. Each call filters
 * by level, takes the time and zone offset, and formats into a local buffer without the lock. Only
 * the final Write runs under the logger's mutex.
 */
#include "internal/logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/utf8.h"
#include "internal/logging/logging_internal.h"

namespace pelorin::logging {
namespace {

using std::chrono::system_clock;

constexpr char kHex[] = "0123456789abcdef";

enum class Format { kJSON, kText };

// Loops until the whole record is written: a 100-byte record whose first write returns 60 is
// retried with its last 40 bytes.
class FdWriterImpl final : public Writer {
 public:
  explicit FdWriterImpl(int fd) : fd_(fd) {}

  void Write(std::string_view record) override {
    while (!record.empty()) {
      const ssize_t n = ::write(fd_, record.data(), record.size());
      if (n < 0 && errno == EINTR) continue;
      // A failed write loses the record; the caller is never told.
      if (n <= 0) return;
      record.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  const int fd_;
};

// Level is an int enum, so a cast can hold a value none of the cases match; such values print as
// INFO.
const char* levelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// Offset of the process's local zone from UTC at `secs`, in seconds.
long localOffset(std::time_t secs) {
  std::tm tm{};
  // If the zone conversion fails, the offset is 0 and the time prints with "Z".
  if (::localtime_r(&secs, &tm) == nullptr) return 0;
  // Seconds east of UTC at that instant, so a daylight-saving change shows up in later records.
  return tm.tm_gmtoff;
}

// RFC 3339 in the zone `offset` seconds east of UTC. With `millis` the
// fraction has exactly three digits (truncated); otherwise up to nine, with
// trailing zeros and a bare decimal point dropped.
void appendTime(std::string& out, system_clock::time_point t, long offset, bool millis) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Flooring keeps the fraction in [0, 1e9) even before the epoch.
  const long long frac_ns = duration_cast<nanoseconds>(t - secs).count();
  const auto local = secs + seconds(offset);
  // The UTC seconds are shifted by the offset before splitting into day and time of day. For
  // 1970-01-01T00:30:00Z with offset -3600, local is -1800 s, the day floors to 1969-12-31, and
  // the time of day is 23:30:00.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  out.append(buf, static_cast<std::size_t>(n));
  if (millis) {
    // Truncates: 123456789 ns gives ".123", and 0 gives ".000".
    n = std::snprintf(buf, sizeof buf, ".%03lld", frac_ns / 1000000);
    out.append(buf, static_cast<std::size_t>(n));
  } else if (frac_ns != 0) {
    // 120000000 ns gives ".120000000", trimmed to ".12". The fraction is nonzero, so trimming
    // stops before the point.
    n = std::snprintf(buf, sizeof buf, ".%09lld", frac_ns);
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const long abs = offset < 0 ? -offset : offset;
  // Offset -19800 gives "-05:30". Seconds left over from whole minutes are not shown.
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
  out.append(buf, static_cast<std::size_t>(n));
}

// A JSON string: \" \\ \n \r \t, \u00xx for other control bytes, \ufffd for
// each byte outside a valid UTF-8 sequence, \u2028 and \u2029; all else
// (HTML characters and non-ASCII included) unchanged.
void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = base::DecodeRune(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// Whether a text of the text layout must be written in quoted form. A
// backslash or DEL alone does not make it so.
bool needsQuoting(std::string_view s) {
  // An empty text is quoted so that key= is never left with nothing after it.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A space, '=', '"' or a control byte would break the key=value split of a line.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = base::DecodeRune(s, i, cp);
    // Invalid bytes, a literal U+FFFD, and non-ASCII spaces or unprintable runes all force the
    // quoted form.
    if (n == 0 || cp == 0xFFFD || base::IsSpace(cp) || !base::IsPrint(cp)) return true;
    i += n;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out.append(s);
  }
}

class LoggerImpl final : public Logger {
 public:
  LoggerImpl(Level min, Format format, std::shared_ptr<Writer> writer, detail::Clock clock)
      : min_(min), format_(format), writer_(std::move(writer)), clock_(std::move(clock)) {}

  void Info(std::string_view msg, std::initializer_list<Attr> attrs) override {
    log(Level::kInfo, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs) override {
    log(Level::kError, msg, attrs);
  }

 private:
  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
    // Compares the enum's int values: with a minimum of kWarn (4), Info (0) is dropped and Error
    // (8) is kept.
    if (static_cast<int>(level) < static_cast<int>(min_)) return;
    const system_clock::time_point t = clock_.now ? clock_.now() : system_clock::now();
    // The offset is taken for each record from its own whole second, unless the Clock fixes it.
    const long offset = clock_.utc_offset ? *clock_.utc_offset : localOffset(system_clock::to_time_t(
                                                                      std::chrono::floor<std::chrono::seconds>(t)));
    // Formatting into a local buffer lets threads build records concurrently; only the write below
    // is serialized.
    std::string buf;
    buf.reserve(128);
    if (format_ == Format::kJSON) {
      formatJSON(buf, t, offset, level, msg, attrs);
    } else {
      formatText(buf, t, offset, level, msg, attrs);
    }
    std::lock_guard<std::mutex> lock(mu_);
    writer_->Write(buf);
  }

  static void formatJSON(std::string& buf, system_clock::time_point t, long offset, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs) {
    buf += "{\"time\":\"";
    appendTime(buf, t, offset, false);
    buf += "\",\"level\":\"";
    buf += levelName(level);
    buf += "\",\"msg\":";
    appendJSONString(buf, msg);
    for (const Attr& a : attrs) {
      buf += ',';
      appendJSONString(buf, a.key);
      buf += ':';
      // A text value becomes a JSON string; a boolean becomes a bare true or false.
      if (const auto* text = std::get_if<std::string_view>(&a.value)) {
        appendJSONString(buf, *text);
      } else {
        buf += std::get<bool>(a.value) ? "true" : "false";
      }
    }
    buf += "}\n";
  }

  static void formatText(std::string& buf, system_clock::time_point t, long offset, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs) {
    buf += "time=";
    // The text layout shows milliseconds; JSON keeps up to nine fraction digits.
    appendTime(buf, t, offset, true);
    buf += " level=";
    buf += levelName(level);
    buf += " msg=";
    appendTextString(buf, msg);
    for (const Attr& a : attrs) {
      buf += ' ';
      appendTextString(buf, a.key);
      buf += '=';
      if (const auto* text = std::get_if<std::string_view>(&a.value)) {
        appendTextString(buf, *text);
      } else {
        buf += std::get<bool>(a.value) ? "true" : "false";
      }
    }
    buf += '\n';
  }

  const Level min_;
  const Format format_;
  const std::shared_ptr<Writer> writer_;
  const detail::Clock clock_;
  std::mutex mu_;  // guards writes to writer_
};

}  // namespace

namespace detail {

base::Result<std::unique_ptr<Logger>> NewWithClock(std::string_view level, std::string_view format,
                                                   std::shared_ptr<Writer> writer, Clock clock) {
  Level min;
  // Names must match exactly in lower case: "INFO" is rejected. The level is checked before the
  // format.
  if (level == "debug") {
    min = Level::kDebug;
  } else if (level == "info") {
    min = Level::kInfo;
  } else if (level == "warn") {
    min = Level::kWarn;
  } else if (level == "error") {
    min = Level::kError;
  } else {
    return {nullptr, base::Error::New("invalid log level " + base::Quote(level))};
  }
  Format fmt;
  // An empty format means JSON.
  if (format.empty() || format == "json") {
    fmt = Format::kJSON;
  } else if (format == "text") {
    fmt = Format::kText;
  } else {
    return {nullptr, base::Error::New("invalid log format " + base::Quote(format))};
  }
  if (!writer) writer = FdWriter(STDOUT_FILENO);
  // Reads TZ (or /etc/localtime) once, before any thread formats a time.
  ::tzset();
  return {std::make_unique<LoggerImpl>(min, fmt, std::move(writer), std::move(clock)), {}};
}

std::shared_ptr<Writer> FdWriter(int fd) { return std::make_shared<FdWriterImpl>(fd); }

}  // namespace detail

base::Result<std::unique_ptr<Logger>> New(std::string_view level, std::string_view format,
                                          std::shared_ptr<Writer> writer) {
  // An empty Clock means system_clock::now for times and the process's local zone for offsets.
  return detail::NewWithClock(level, format, std::move(writer), {});
}

}  // namespace pelorin::logging
