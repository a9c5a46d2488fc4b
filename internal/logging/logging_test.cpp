#include "internal/logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/logging/logging_internal.h"

namespace pelorin::logging {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// Collects the records; Write runs under the logger's lock.
class Capture final : public Writer {
 public:
  void Write(std::string_view record) override { records.emplace_back(record); }
  std::vector<std::string> records;
};

system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  const sys_days date{year{y} / month{mo} / day{d}};
  return time_point_cast<system_clock::duration>(date + hours{h} + minutes{mi} + seconds{s} + frac);
}

const system_clock::time_point kWholeSecond = at(2026, 1, 2, 3, 4, 5);

std::unique_ptr<Logger> build(std::string_view level, std::string_view format, std::shared_ptr<Writer> w,
                              system_clock::time_point t, long offset = 0) {
  auto [logger, err] = detail::NewWithClock(level, format, std::move(w), {[t] { return t; }, offset});
  EXPECT_TRUE(err.ok()) << err.text();
  return std::move(logger);
}

// One record, formatted in both layouts at a fixed time.
struct Both {
  std::string json;
  std::string text;
};

template <class F>
Both record(F&& write, system_clock::time_point t = kWholeSecond, long offset = 0) {
  auto jw = std::make_shared<Capture>();
  auto tw = std::make_shared<Capture>();
  auto jl = build("debug", "json", jw, t, offset);
  auto tl = build("debug", "text", tw, t, offset);
  write(*jl);
  write(*tl);
  EXPECT_EQ(jw->records.size(), 1u);
  EXPECT_EQ(tw->records.size(), 1u);
  if (jw->records.size() != 1 || tw->records.size() != 1) return {};
  return {jw->records[0], tw->records[0]};
}

TEST(LoggerTest, ListeningRecordAtHalfSecond) {
  const Both got = record(
      [](Logger& l) {
        l.Info("pelorin-store listening", {{"addr", ":9443"}, {"root", "data"}, {"accept_writes", true}});
      },
      at(2026, 1, 2, 3, 4, 5, milliseconds{500}));
  EXPECT_EQ(got.json,
            "{\"time\":\"2026-01-02T03:04:05.5Z\",\"level\":\"INFO\",\"msg\":\"pelorin-store listening\","
            "\"addr\":\":9443\",\"root\":\"data\",\"accept_writes\":true}\n");
  EXPECT_EQ(got.text,
            "time=2026-01-02T03:04:05.500Z level=INFO msg=\"pelorin-store listening\" addr=:9443 root=data "
            "accept_writes=true\n");
}

TEST(LoggerTest, ErrorRecordWithoutAttributes) {
  const Both got = record([](Logger& l) { l.Error("PELORIN_STORE_ROOT is required"); });
  EXPECT_EQ(got.json, "{\"time\":\"2026-01-02T03:04:05Z\",\"level\":\"ERROR\",\"msg\":\"PELORIN_STORE_ROOT is required\"}\n");
  EXPECT_EQ(got.text, "time=2026-01-02T03:04:05.000Z level=ERROR msg=\"PELORIN_STORE_ROOT is required\"\n");
}

TEST(LoggerTest, AttributesKeepOrderAndFalse) {
  const Both got = record([](Logger& l) {
    l.Info("m", {{"z", "1"}, {"a", false}, {"m", "x"}, {"a", "dup"}});
  });
  EXPECT_EQ(got.json, "{\"time\":\"2026-01-02T03:04:05Z\",\"level\":\"INFO\",\"msg\":\"m\","
                      "\"z\":\"1\",\"a\":false,\"m\":\"x\",\"a\":\"dup\"}\n");
  EXPECT_EQ(got.text, "time=2026-01-02T03:04:05.000Z level=INFO msg=m z=1 a=false m=x a=dup\n");
}

TEST(LoggerTest, KeysAndMessageAreEscapedLikeValues) {
  const std::string err_text = "open /x: permission denied";
  const Both got = record([&](Logger& l) { l.Error("a \"b\"\n", {{"my key", err_text}, {"k=\x01", "v"}}); });
  EXPECT_EQ(got.json, "{\"time\":\"2026-01-02T03:04:05Z\",\"level\":\"ERROR\",\"msg\":\"a \\\"b\\\"\\n\","
                      "\"my key\":\"open /x: permission denied\",\"k=\\u0001\":\"v\"}\n");
  EXPECT_EQ(got.text, "time=2026-01-02T03:04:05.000Z level=ERROR msg=\"a \\\"b\\\"\\n\" "
                      "\"my key\"=\"open /x: permission denied\" \"k=\\x01\"=v\n");
}

// A text value in both layouts: the JSON string and the text-layout form.
struct ValueCase {
  const char* name;
  std::string value;
  std::string json;
  std::string text;
};

const ValueCase kValueCases[] = {
    {"Plain", "data", R"("data")", "data"},
    {"Address", ":9443", R"(":9443")", ":9443"},
    {"Empty", "", R"("")", R"("")"},
    {"Blank", " ", R"(" ")", R"(" ")"},
    {"InnerBlank", "storage init", R"("storage init")", R"("storage init")"},
    {"Equals", "a=b", R"("a=b")", R"("a=b")"},
    {"DoubleQuote", R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")"},
    {"BackslashAlone", R"(C:\dir)", R"("C:\\dir")", R"(C:\dir)"},
    {"BackslashQuoted", R"(a\ b)", R"("a\\ b")", R"("a\\ b")"},
    {"LineFeed", "a\nb", R"("a\nb")", R"("a\nb")"},
    {"CarriageReturn", "a\rb", R"("a\rb")", R"("a\rb")"},
    {"Tab", "a\tb", R"("a\tb")", R"("a\tb")"},
    {"OtherControls", "\x01\x07\x08\x0b\x0c\x1b\x1f"s, R"("\u0001\u0007\u0008\u000b\u000c\u001b\u001f")",
     R"("\x01\a\b\v\f\x1b\x1f")"},
    {"NulByte", "a\0b"s, R"("a\u0000b")", R"("a\x00b")"},
    {"DelAlone", "a\x7f" "b", "\"a\x7f" "b\"", "a\x7f" "b"},
    {"DelQuoted", "a\x7f b", "\"a\x7f b\"", R"("a\x7f b")"},
    {"InvalidByte", "a\xff" "b", R"("a\ufffdb")", R"("a\xffb")"},
    {"TruncatedSequence", "\xe2\x82", R"("\ufffd\ufffd")", R"("\xe2\x82")"},
    {"EncodedSurrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\xed\xa0\x80")"},
    {"OverlongSlash", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\xc0\xaf")"},
    {"ReplacementChar", "x\xef\xbf\xbd", "\"x\xef\xbf\xbd\"", "\"x\xef\xbf\xbd\""},
    {"LineSeparator", "a\xe2\x80\xa8" "b", R"("a\u2028b")", R"("a\u2028b")"},
    {"ParagraphSeparator", "\xe2\x80\xa9", R"("\u2029")", R"("\u2029")"},
    {"NonBreakingSpace", "a\xc2\xa0" "b", "\"a\xc2\xa0" "b\"", R"("a\u00a0b")"},
    {"NextLine", "\xc2\x85", "\"\xc2\x85\"", R"("\u0085")"},
    {"IdeographicSpace", "\xe3\x80\x80", "\"\xe3\x80\x80\"", R"("\u3000")"},
    {"ZeroWidthSpace", "a\xe2\x80\x8b", "\"a\xe2\x80\x8b\"", R"("a\u200b")"},
    {"PrivateUsePlane15", "\xf3\xb0\x80\x80", "\"\xf3\xb0\x80\x80\"", R"("\U000f0000")"},
    {"HtmlCharacters", "<a href>&", R"("<a href>&")", R"("<a href>&")"},
    {"HtmlNoBlank", "<b>&amp;", R"("<b>&amp;")", "<b>&amp;"},
    {"NonAscii", "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac\"",
     "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac"},
    {"Emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
    {"ErrorText", "storage: key escapes root: \"../x\"", R"("storage: key escapes root: \"../x\"")",
     R"("storage: key escapes root: \"../x\"")"},
};

class ValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueTest, BothLayouts) {
  const ValueCase& c = GetParam();
  const Both got = record([&](Logger& l) { l.Info("m", {{"v", c.value}}); });
  EXPECT_EQ(got.json, "{\"time\":\"2026-01-02T03:04:05Z\",\"level\":\"INFO\",\"msg\":\"m\",\"v\":" + c.json + "}\n");
  EXPECT_EQ(got.text, "time=2026-01-02T03:04:05.000Z level=INFO msg=m v=" + c.text + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, ValueTest, testing::ValuesIn(kValueCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct TimeCase {
  const char* name;
  system_clock::time_point t;
  long offset;
  const char* json;
  const char* text;
};

const TimeCase kTimeCases[] = {
    {"WholeSecond", kWholeSecond, 0, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000Z"},
    {"HalfSecond", at(2026, 1, 2, 3, 4, 5, milliseconds{500}), 0, "2026-01-02T03:04:05.5Z",
     "2026-01-02T03:04:05.500Z"},
    {"TruncatedNotRounded", at(2026, 1, 2, 3, 4, 5, microseconds{500900}), 0, "2026-01-02T03:04:05.5009Z",
     "2026-01-02T03:04:05.500Z"},
    {"OneNanosecond", at(2026, 1, 2, 3, 4, 5, nanoseconds{1}), 0, "2026-01-02T03:04:05.000000001Z",
     "2026-01-02T03:04:05.000Z"},
    {"AllNineDigits", at(2026, 1, 2, 3, 4, 5, nanoseconds{999999999}), 0, "2026-01-02T03:04:05.999999999Z",
     "2026-01-02T03:04:05.999Z"},
    {"TrailingZerosDropped", at(2026, 1, 2, 3, 4, 5, milliseconds{120}), 0, "2026-01-02T03:04:05.12Z",
     "2026-01-02T03:04:05.120Z"},
    {"PlusFiveThirty", at(2026, 1, 2, 3, 4, 5, milliseconds{250}), 5 * 3600 + 30 * 60,
     "2026-01-02T08:34:05.25+05:30", "2026-01-02T08:34:05.250+05:30"},
    {"MinusEightPreviousDay", kWholeSecond, -8 * 3600, "2026-01-01T19:04:05-08:00",
     "2026-01-01T19:04:05.000-08:00"},
    {"MinusThreeThirty", kWholeSecond, -(3 * 3600 + 30 * 60), "2026-01-01T23:34:05-03:30",
     "2026-01-01T23:34:05.000-03:30"},
    {"PlusFourteenNextYear", at(2025, 12, 31, 12, 0, 0), 14 * 3600, "2026-01-01T02:00:00+14:00",
     "2026-01-01T02:00:00.000+14:00"},
    {"LeapDay", at(2024, 2, 29, 23, 59, 59, milliseconds{1}), 0, "2024-02-29T23:59:59.001Z",
     "2024-02-29T23:59:59.001Z"},
    {"BeforeEpoch", at(1969, 12, 31, 23, 59, 59, milliseconds{500}), 0, "1969-12-31T23:59:59.5Z",
     "1969-12-31T23:59:59.500Z"},
};

class TimeTest : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeTest, BothLayouts) {
  const TimeCase& c = GetParam();
  const Both got = record([](Logger& l) { l.Info("m"); }, c.t, c.offset);
  EXPECT_EQ(got.json, "{\"time\":\""s + c.json + "\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
  EXPECT_EQ(got.text, "time="s + c.text + " level=INFO msg=m\n");
}

INSTANTIATE_TEST_SUITE_P(Table, TimeTest, testing::ValuesIn(kTimeCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The process's zone, as the C library sees it through TZ.
class LocalZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  std::string recordIn(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
    auto w = std::make_shared<Capture>();
    auto [logger, err] = detail::NewWithClock("info", "json", w, {[] { return kWholeSecond; }, std::nullopt});
    if (!err.ok()) return err.text();
    logger->Info("m");
    return w->records.size() == 1 ? w->records[0] : "";
  }

  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, UsesOffsetOfProcessZone) {
  EXPECT_EQ(recordIn("UTC0"), "{\"time\":\"2026-01-02T03:04:05Z\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
  // POSIX TZ offsets are west of UTC: "-5:30" is five and a half hours east.
  EXPECT_EQ(recordIn("IST-5:30"), "{\"time\":\"2026-01-02T08:34:05+05:30\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
  EXPECT_EQ(recordIn("PST8"), "{\"time\":\"2026-01-01T19:04:05-08:00\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

struct FilterCase {
  const char* name;
  const char* level;
  bool info_written;
};

const FilterCase kFilterCases[] = {
    {"Debug", "debug", true},
    {"Info", "info", true},
    {"Warn", "warn", false},
    {"Error", "error", false},
};

class FilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, InfoDroppedBelowMinimumErrorKept) {
  const FilterCase& c = GetParam();
  for (const char* format : {"json", "text"}) {
    auto w = std::make_shared<Capture>();
    int clock_reads = 0;
    auto [logger, err] =
        detail::NewWithClock(c.level, format, w, {[&clock_reads] { ++clock_reads; return kWholeSecond; }, 0});
    ASSERT_TRUE(err.ok()) << err.text();
    logger->Info("info record");
    logger->Error("error record");
    const std::vector<std::string> want_levels =
        c.info_written ? std::vector<std::string>{"INFO", "ERROR"} : std::vector<std::string>{"ERROR"};
    ASSERT_EQ(w->records.size(), want_levels.size()) << format;
    for (std::size_t i = 0; i < want_levels.size(); ++i) {
      const std::string want = std::string(format) == "json" ? "\"level\":\"" + want_levels[i] + "\""
                                                             : " level=" + want_levels[i] + " ";
      EXPECT_NE(w->records[i].find(want), std::string::npos) << w->records[i];
    }
    // A dropped record does not even read the clock.
    EXPECT_EQ(clock_reads, static_cast<int>(want_levels.size())) << format;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FilterTest, testing::ValuesIn(kFilterCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct NewCase {
  const char* name;
  std::string level;
  std::string format;
  const char* want_err;  // empty when a logger is built
  const char* want_start;  // how its record starts
};

const NewCase kNewCases[] = {
    {"UpperLevel", "INFO", "", "invalid log level \"INFO\"", ""},
    {"MixedCaseLevel", "Info", "json", "invalid log level \"Info\"", ""},
    {"EmptyLevel", "", "json", "invalid log level \"\"", ""},
    {"LevelNotTrimmed", " info", "json", "invalid log level \" info\"", ""},
    {"LevelEscaped", "info\n\xff", "json", "invalid log level \"info\\n\\xff\"", ""},
    {"BadLevelAndFormat", "verbose", "xml", "invalid log level \"verbose\"", ""},
    {"UpperFormat", "info", "JSON", "invalid log format \"JSON\"", ""},
    {"UnknownFormat", "info", "xml", "invalid log format \"xml\"", ""},
    {"FormatNotTrimmed", "error", "text ", "invalid log format \"text \"", ""},
    {"EmptyFormatIsJSON", "info", "", "", "{\"time\":"},
    {"JSON", "warn", "json", "", "{\"time\":"},
    {"Text", "debug", "text", "", "time="},
};

class NewTest : public testing::TestWithParam<NewCase> {};

TEST_P(NewTest, LevelThenFormat) {
  const NewCase& c = GetParam();
  auto w = std::make_shared<Capture>();
  auto [logger, err] = New(c.level, c.format, w);
  if (*c.want_err != '\0') {
    EXPECT_EQ(err.text(), c.want_err);
    EXPECT_EQ(logger, nullptr);
    return;
  }
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_NE(logger, nullptr);
  logger->Error("e");
  ASSERT_EQ(w->records.size(), 1u);
  EXPECT_EQ(w->records[0].rfind(c.want_start, 0), 0u) << w->records[0];
}

INSTANTIATE_TEST_SUITE_P(Table, NewTest, testing::ValuesIn(kNewCases),
                         [](const auto& i) { return std::string(i.param.name); });

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logging_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
};

TEST_F(TempDirTest, WithoutWriterRecordsGoToStandardOutput) {
  const auto path = dir_ / "stdout";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
  ::close(fd);
  {
    auto [logger, err] = New("info", "text", nullptr);
    if (err.ok()) logger->Info("to stdout", {{"k", "v"}});
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  const std::string out = slurp(path);
  EXPECT_EQ(out.rfind("time=", 0), 0u) << out;
  EXPECT_NE(out.find(" level=INFO msg=\"to stdout\" k=v\n"), std::string::npos) << out;
}

TEST_F(TempDirTest, FailedWritesAreIgnored) {
  auto [logger, err] = New("info", "json", detail::FdWriter(-1));
  ASSERT_TRUE(err.ok());
  logger->Info("lost");
  logger->Error("lost too");
}

// Several threads log at once through one descriptor; every line must be one
// whole record, and each thread's records keep their order.
TEST_F(TempDirTest, ConcurrentRecordsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  const auto path = dir_ / "log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string pad(700, 'x');
  for (const char* format : {"json", "text"}) {
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto logger = build("info", format, detail::FdWriter(fd), kWholeSecond);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          const std::string seq = std::to_string(i);
          logger->Info("concurrent record", {{"thread", std::to_string(t)}, {"seq", seq}, {"pad", pad}});
        }
      });
    }
    for (auto& th : threads) th.join();

    std::istringstream lines(slurp(path));
    std::vector<int> next(kThreads, 0);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      ++count;
      bool matched = false;
      for (int t = 0; t < kThreads && !matched; ++t) {
        const std::string tt = std::to_string(t), seq = std::to_string(next[t]);
        const std::string want =
            std::string(format) == "json"
                ? "{\"time\":\"2026-01-02T03:04:05Z\",\"level\":\"INFO\",\"msg\":\"concurrent record\",\"thread\":\"" +
                      tt + "\",\"seq\":\"" + seq + "\",\"pad\":\"" + pad + "\"}"
                : "time=2026-01-02T03:04:05.000Z level=INFO msg=\"concurrent record\" thread=" + tt + " seq=" + seq +
                      " pad=" + pad;
        if (line == want) {
          matched = true;
          ++next[t];
        }
      }
      ASSERT_TRUE(matched) << format << " line " << count << ": " << line.substr(0, 200);
    }
    EXPECT_EQ(count, kThreads * kRecords) << format;
  }
  ::close(fd);
}

}  // namespace
}  // namespace pelorin::logging
