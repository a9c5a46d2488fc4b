/*
 * Tests the local backend through the Backend interface, plus clean and newLocal from the internal
 * header. LocalFixture gives every test a fresh temporary directory whose subdirectory objects is
 * the root, and opens a backend there with unnamed staging; PutTest reopens it once per staging
 * strategy. Put is a coroutine, so runAwaitable drives it to completion on a private io_context,
 * while ChunkSource feeds the body in bounded pieces, suspends before every read and can fail
 * partway. Parameterized tables cover path cleaning, key resolution and error texts; the other
 * tests check atomic replacement, concurrent writers, listing order, link handling and descriptor
 * use.
 */
#include "internal/storage/local/local.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/storage/local/local_internal.h"

namespace pelorin::storage::local {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

// Equals the 64 KiB buffer Put copies through, so a body of kChunk + 1 bytes ends one byte into a
// second buffer.
constexpr std::size_t kChunk = 64 * 1024;

// ---- helpers ---------------------------------------------------------------

MATCHER(IsOk, "succeeds") {
  *result_listener << "error: \"" << arg.text() << "\"";
  // The error text goes to the listener before the check, so a failed assertion shows the
  // backend's message and not only that the call failed.
  return arg.ok();
}

// Runs the awaitable on a fresh io_context until it completes and returns its value. An exception
// thrown inside the coroutine arrives in the completion handler, and rethrowing it there makes it
// leave io.run() and reach the test.
template <class T>
T runAwaitable(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr ep, T v) {
    if (ep) std::rethrow_exception(ep);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

// A request body: yields `data` in pieces (cycling through `pieces`, each
// bounded by the caller's buffer), suspending before every read as a network
// source does; with `fail_after` set it fails with `fail` once that many
// bytes were delivered.
class ChunkSource final : public base::AsyncReader {
 public:
  // Without pieces, each read is bounded only by the caller's buffer and the data left; without
  // fail_after, the source ends cleanly with a zero-byte read.
  explicit ChunkSource(std::string data, std::vector<std::size_t> pieces = {},
                       std::optional<std::size_t> fail_after = std::nullopt, Error fail = Error())
      : data_(std::move(data)), pieces_(std::move(pieces)), fail_after_(fail_after), fail_(std::move(fail)) {}

  // Called after every successful read with the bytes delivered so far.
  std::function<void(std::size_t)> after_read;

  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    auto ex = co_await boost::asio::this_coro::executor;
    // Posting to the executor and awaiting it makes each read a real suspension, so Put resumes
    // from the event loop between reads, as it would with a network body.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    // Once fail_after bytes have been delivered, this read and every later one fail with fail_ and
    // deliver nothing.
    if (fail_after_ && pos_ >= *fail_after_) co_return Result<std::size_t>{0, fail_};
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    // Piece sizes cycle through next_; with pieces {10000} and Put's 64 KiB buffer, every read
    // delivers 10000 bytes until fewer remain.
    if (!pieces_.empty()) n = std::min(n, pieces_[next_++ % pieces_.size()]);
    // Clamps the read so exactly fail_after bytes arrive before the failure. With fail_after 2 *
    // kChunk + 5 = 131077 and pieces {10000}, thirteen reads deliver 130000, the next delivers
    // 1077, and the one after that fails.
    if (fail_after_) n = std::min(n, *fail_after_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    // Runs inside Put's coroutine, between two of its reads, so a test can inspect the store while
    // the copy is still under way.
    if (after_read) after_read(pos_);
    co_return Result<std::size_t>{n, Error()};
  }

 private:
  std::string data_;
  std::vector<std::size_t> pieces_;
  std::optional<std::size_t> fail_after_;
  Error fail_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

// Reads the whole stream through buffers of varying size.
Result<std::string> readAll(base::Reader& r) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> len(1, 3 * kChunk);
  std::string out;
  std::vector<std::byte> buf(3 * kChunk);
  for (;;) {
    // len never yields more than 3 * kChunk, the size of buf, so the span always stays inside the
    // buffer.
    auto [n, err] = r.Read(std::span<std::byte>(buf.data(), len(rng)));
    if (err) return {out, err};
    if (n == 0) return {out, Error()};
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

// A file that cannot be opened reads as an empty string, because the stream's buffer then yields
// no characters.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates any missing parent directories and truncates an existing file, so the file holds exactly
// `content`.
void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The same seed always gives the same bytes. BodiesOfEverySizeRoundTrip seeds with the size, so
// each body has its own content.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Sorted names of the directory's entries. Tests use them to show that neither a staging file nor
// a stray object is left behind.
std::vector<std::string> dirEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Searching resumes just past the inserted text, so a replacement that itself contains `from` is
// never scanned again.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// A fresh directory per test: `base_` holds the root `base_/objects`, so a
// sibling such as objects-old can sit next to it.
class LocalFixture : public testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX part and creates a unique directory. The root below it is not made
  // here; newLocal creates it when open runs.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pelorin-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    base_ = tmpl;
    root_ = base_ / "objects";
    open(Staging::kUnnamedFile);
  }

  void TearDown() override {
    // Undo permission changes of a test so the tree can be removed.
    std::error_code ec;
    // Permissions are added to a directory before increment descends into it, so a directory a
    // test made unreadable, such as root_/b, can still be entered and removed. Links are skipped
    // because fs::permissions would change their targets.
    for (auto it = fs::recursive_directory_iterator(base_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(base_, ec);
  }

  // Replaces backend_ with a new backend on the same root. A failed ASSERT_THAT returns only from
  // this helper, so callers run on after a failure.
  void open(Staging staging) {
    auto [b, err] = newLocal(root_.string(), staging);
    ASSERT_THAT(err, IsOk());
    backend_ = std::move(b);
  }

  // Passes a size of -1 and an empty content type; Put ignores both.
  Error put(std::string_view key, std::string content, std::vector<std::size_t> pieces = {}) {
    ChunkSource src(std::move(content), std::move(pieces));
    return runAwaitable(backend_->Put(ctx_, key, src, -1, ""));
  }

  // The object's content, or the error text.
  std::string get(std::string_view key) {
    // Errors come back as text, so a test can compare the outcome of a Get as one string.
    auto [r, err] = backend_->Get(ctx_, key);
    if (err) return "error: " + err.text();
    auto [data, rerr] = readAll(*r);
    if (rerr) return "read error: " + rerr.text();
    return data;
  }

  std::string rootText() const { return root_.string(); }

  // base_ is the temporary directory, and root_ (base_/objects) is the backend's root inside it.
  fs::path base_;
  fs::path root_;
  std::unique_ptr<Backend> backend_;
  // Default context passed to every call; the backend never reads it.
  base::RequestContext ctx_;
};

// ---- clean -----------------------------------------------------------------

struct CleanCase {
  const char* name;
  const char* in;
  const char* want;
};

class CleanTest : public testing::TestWithParam<CleanCase> {};

// The case name is used as the test-name suffix by the generator at the end of the instantiation.
TEST_P(CleanTest, Cleans) { EXPECT_EQ(clean(GetParam().in), GetParam().want); }

// Worked examples: in "/a/b/../../c" the segments a and b are pushed and each ".." pops one,
// leaving "/c". In "/a\\..\\b/.." the backslashes are ordinary characters, so the first segment is
// a single name that the ".." pops, giving "/".
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanTest,
    testing::Values(CleanCase{"root", "/", "/"}, CleanCase{"already_clean", "/a/b", "/a/b"},
                    CleanCase{"slash_runs", "//a///b", "/a/b"}, CleanCase{"trailing_slash", "/a/b/", "/a/b"},
                    CleanCase{"dot_segments", "/./a/./b/.", "/a/b"}, CleanCase{"dotdot_pops", "/a/b/../c", "/a/c"},
                    CleanCase{"dotdot_to_root", "/a/..", "/"}, CleanCase{"dotdot_above_root", "/../../x", "/x"},
                    CleanCase{"only_dotdots", "/../..", "/"}, CleanCase{"dotdot_after_dotdot", "/a/b/../../c", "/c"},
                    CleanCase{"dots_in_names", "/a/..b/c../.d", "/a/..b/c../.d"},
                    CleanCase{"backslash_is_plain", "/a\\..\\b/..", "/"},
                    CleanCase{"mixed", "/srv//objects/./x/../y/", "/srv/objects/y"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- resolve ---------------------------------------------------------------

struct ResolveCase {
  const char* name;
  std::string key;
  // Path of the file the key names, relative to the root ("" for the root
  // itself); nullopt when the key must be refused.
  std::optional<std::string> want;
};

// Each case runs in its own fixture, so the files written by one case never affect another.
class ResolveTest : public LocalFixture, public testing::WithParamInterface<ResolveCase> {};

// Accepted keys must reach the planted file through Stat and Get, with Stat returning the key
// exactly as passed. A refused key must get the same message from all four operations, and no file
// outside the root may change.
TEST_P(ResolveTest, KeyNamesItsFileOrIsRefused) {
  const ResolveCase& c = GetParam();
  // A sibling whose name begins with the root's name must stay out of reach.
  writeFile(base_ / "objects-old" / "x", "sibling");
  writeFile(base_ / "x", "outside");
  if (c.want) {
    // The root itself is checked with Stat only, since it is a directory and has no content to
    // compare.
    const fs::path target = c.want->empty() ? root_ : root_ / *c.want;
    if (!c.want->empty()) writeFile(target, c.name);
    auto [info, err] = backend_->Stat(ctx_, c.key);
    ASSERT_THAT(err, IsOk());
    EXPECT_EQ(info.Key, c.key);
    if (!c.want->empty()) {
      EXPECT_EQ(info.Size, static_cast<std::int64_t>(std::strlen(c.name)));
      EXPECT_EQ(get(c.key), c.name);
    }
    return;
  }
  const std::string want = "storage: key escapes root: " + base::Quote(c.key);
  EXPECT_EQ(backend_->Stat(ctx_, c.key).err.text(), want);
  EXPECT_EQ(backend_->Get(ctx_, c.key).err.text(), want);
  EXPECT_EQ(backend_->Delete(ctx_, c.key).text(), want);
  EXPECT_EQ(put(c.key, "new").text(), want);
  EXPECT_EQ(readFile(base_ / "objects-old" / "x"), "sibling");
  EXPECT_EQ(readFile(base_ / "x"), "outside");
}

// "../objects-old/x" cleans to base_/objects-old/x. That path begins with the root's text, but the
// next character is '-' and not '/', so it is refused. "/../x" cleans to base_/x, because its ".."
// pops the objects segment.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTest,
    testing::Values(ResolveCase{"parent", "../x", std::nullopt}, ResolveCase{"climbs_out", "a/../../x", std::nullopt},
                    ResolveCase{"sibling_with_root_prefix", "../objects-old/x", std::nullopt},
                    ResolveCase{"slash_then_parent", "/../x", std::nullopt},
                    ResolveCase{"escape_quoted_as_passed", "a//../../\"x\"\n", std::nullopt},
                    ResolveCase{"dot_is_root", ".", ""}, ResolveCase{"climb_back_in", "a/../b", "b"},
                    ResolveCase{"leading_slash", "/a", "a"}, ResolveCase{"double_slash", "a//b", "a/b"},
                    ResolveCase{"dot_segments", "./a/./b", "a/b"}, ResolveCase{"trailing_slash", "a/b/", "a/b"},
                    ResolveCase{"dotdot_prefix_is_a_name", "..a", "..a"},
                    ResolveCase{"backslash_is_a_name", "a\\b", "a\\b"}),
    [](const auto& i) { return std::string(i.param.name); });

// The message carries the raw key rather than the cleaned path, with its quote and newline escaped
// as the expected text shows.
TEST_F(LocalFixture, EscapeMessageQuotesTheKeyAsPassed) {
  EXPECT_EQ(backend_->Get(ctx_, "a/../../\"x\"\n").err.text(), "storage: key escapes root: \"a/../../\\\"x\\\"\\n\"");
}

// ---- NewLocal --------------------------------------------------------------

TEST_F(LocalFixture, NewLocalRelativeRootResolvesUnderWorkingDirectory) {
  // The working directory is restored before the Put, and the file still lands under
  // base_/rel/store, so the relative root was made absolute when the backend was created.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(base_);
  auto [b, err] = NewLocal("rel/./store/");
  fs::current_path(old_cwd);
  ASSERT_THAT(err, IsOk());
  ChunkSource src("hello");
  ASSERT_THAT(runAwaitable(b->Put(ctx_, "k", src, 5, "text/plain")), IsOk());
  EXPECT_EQ(readFile(base_ / "rel" / "store" / "k"), "hello");
}

TEST_F(LocalFixture, NewLocalKeepsExistingContentAndCreatesMissingParents) {
  ASSERT_THAT(put("keep/me", "old"), IsOk());
  auto [again, err] = NewLocal(root_.string());
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(readFile(root_ / "keep" / "me"), "old");

  // With umask 027, each level created gets 0755 & ~027 = 0750.
  const mode_t old_mask = ::umask(027);
  auto [deep, derr] = NewLocal((base_ / "n1" / "n2" / "n3").string());
  ::umask(old_mask);
  ASSERT_THAT(derr, IsOk());
  for (const char* level : {"n1", "n1/n2", "n1/n2/n3"}) {
    struct stat st;
    ASSERT_EQ(::stat((base_ / level).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << level;
  }
}

// For base_/file, stat succeeds on a regular file and fails with ENOTDIR. For base_/file/below,
// stat fails, and the top-down loop then gets EEXIST at base_/file and finds a non-directory, so
// the error names that level and not the deeper path.
TEST_F(LocalFixture, NewLocalFailsWhereANonDirectoryIsInTheWay) {
  writeFile(base_ / "file", "x");
  auto [b, err] = NewLocal((base_ / "file").string());
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(err.text(), "storage: create root: mkdir " + (base_ / "file").string() + ": not a directory");
  EXPECT_EQ(err.cause().text(), "mkdir " + (base_ / "file").string() + ": not a directory");

  auto [b2, err2] = NewLocal((base_ / "file" / "below").string());
  EXPECT_EQ(b2, nullptr);
  EXPECT_EQ(err2.text(), "storage: create root: mkdir " + (base_ / "file").string() + ": not a directory");
}

// The Put goes through the fixture's backend at the real root, while Stat and List go through b,
// opened via the link. Both see the same file, because the root is followed even though List opens
// every directory below it with O_NOFOLLOW.
TEST_F(LocalFixture, NewLocalFollowsARootThatIsALinkToADirectory) {
  fs::create_directory_symlink(root_, base_ / "link");
  auto [b, err] = NewLocal((base_ / "link").string());
  ASSERT_THAT(err, IsOk());
  ASSERT_THAT(put("a/b", "x"), IsOk());
  auto [info, serr] = b->Stat(ctx_, "a/b");
  EXPECT_THAT(serr, IsOk());
  auto [keys, lerr] = b->List(ctx_, "");
  ASSERT_THAT(lerr, IsOk());
  EXPECT_THAT(keys, testing::ElementsAre("a/b"));
}

// ---- failure table -----------------------------------------------------------

enum class Op { kPut, kGet, kStat, kDelete };

// One failure scenario: the files and directories to create below the root, the operation to call
// on `key`, and the exact error text expected.
struct FailureCase {
  const char* name;
  std::vector<std::string> files;  // created with content "x" before the call
  std::vector<std::string> dirs;   // created before the call
  Op op;
  std::string key;
  std::string want;  // "{root}" stands for the root path
};

class FailureTest : public LocalFixture, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ReportsTheOperationAndTheSystemCause) {
  const FailureCase& c = GetParam();
  // Directories are made first, so a file listed in `files` can sit inside one of them.
  for (const auto& d : c.dirs) fs::create_directories(root_ / d);
  for (const auto& f : c.files) writeFile(root_ / f, "x");
  Error err;
  switch (c.op) {
    case Op::kPut: err = put(c.key, "new content"); break;
    case Op::kGet: err = backend_->Get(ctx_, c.key).err; break;
    case Op::kStat: {
      auto [info, e] = backend_->Stat(ctx_, c.key);
      // A failed Stat must return a default ObjectInfo, with no key, no size and no time.
      EXPECT_EQ(info.Key, "");
      EXPECT_EQ(info.Size, 0);
      EXPECT_FALSE(info.LastModified.has_value());
      err = e;
      break;
    }
    case Op::kDelete: err = backend_->Delete(ctx_, c.key); break;
  }
  EXPECT_EQ(err.text(), replaceAll(c.want, "{root}", rootText()));
  // None of these failures may be reported as a missing object.
  EXPECT_FALSE(Is(err, ErrObjectNotFound()));
  // The cause stays attached and reads like the system.
  EXPECT_EQ(err.text().substr(err.text().find(": ", 9) + 2), err.cause().text());
  // A failed call must leave every file the case created unchanged.
  for (const auto& f : c.files) EXPECT_EQ(readFile(root_ / f), "x") << f;
}

const std::string kNul(1, '\0');

// put_onto_the_root resolves "." to the root itself, which Put's check of the destination rejects
// before any staging. The 300-byte segment exceeds the 255-byte name limit of common Linux file
// systems. For delete_non_empty_directory, unlink fails with EISDIR and rmdir with ENOTEMPTY, so
// rmdir's errno is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    testing::Values(
        FailureCase{"put_below_a_file", {"a"}, {}, Op::kPut, "a/b", "storage: mkdir: mkdir {root}/a: not a directory"},
        FailureCase{"put_deep_below_a_file", {"a"}, {}, Op::kPut, "a/b/c", "storage: mkdir: mkdir {root}/a: not a directory"},
        FailureCase{"put_onto_a_directory", {}, {"a"}, Op::kPut, "a", "storage: create: open {root}/a: is a directory"},
        FailureCase{"put_onto_the_root", {}, {}, Op::kPut, ".", "storage: create: open {root}: is a directory"},
        FailureCase{"put_name_too_long", {}, {}, Op::kPut, "d/" + std::string(300, 'n'),
                    "storage: create: open {root}/d/" + std::string(300, 'n') + ": file name too long"},
        FailureCase{"get_below_a_file", {"a"}, {}, Op::kGet, "a/b", "storage: open: open {root}/a/b: not a directory"},
        FailureCase{"stat_below_a_file", {"a"}, {}, Op::kStat, "a/b", "storage: stat: stat {root}/a/b: not a directory"},
        FailureCase{"delete_non_empty_directory", {"a/b"}, {}, Op::kDelete, "a",
                    "storage: remove: remove {root}/a: directory not empty"},
        FailureCase{"delete_below_a_file", {"a"}, {}, Op::kDelete, "a/b",
                    "storage: remove: remove {root}/a/b: not a directory"},
        FailureCase{"put_nul_in_directory", {"a"}, {}, Op::kPut, "a" + kNul + "b/c",
                    "storage: mkdir: mkdir {root}/a" + kNul + "b: invalid argument"},
        FailureCase{"put_nul_in_name", {"a/b"}, {}, Op::kPut, "a/b" + kNul + "c",
                    "storage: create: open {root}/a/b" + kNul + "c: invalid argument"},
        FailureCase{"get_nul", {"a/b"}, {}, Op::kGet, "a/b" + kNul + "c",
                    "storage: open: open {root}/a/b" + kNul + "c: invalid argument"},
        FailureCase{"stat_nul", {"a/b"}, {}, Op::kStat, "a/b" + kNul,
                    "storage: stat: stat {root}/a/b" + kNul + ": invalid argument"},
        FailureCase{"delete_nul", {"a/b"}, {}, Op::kDelete, "a/b" + kNul + "c",
                    "storage: remove: remove {root}/a/b" + kNul + "c: invalid argument"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- Get, Stat, Delete ---------------------------------------------------------

TEST_F(LocalFixture, MissingObjectIsTheNotFoundSentinelItself) {
  // A missing object yields the sentinel error itself, so callers can compare with Is. Delete
  // treats a missing path as success, even below directories that do not exist.
  auto [r, gerr] = backend_->Get(ctx_, "no/such");
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(Is(gerr, ErrObjectNotFound()));
  EXPECT_EQ(gerr.text(), "storage: object not found");
  auto [info, serr] = backend_->Stat(ctx_, "missing");
  EXPECT_TRUE(Is(serr, ErrObjectNotFound()));
  EXPECT_EQ(serr.text(), "storage: object not found");
  EXPECT_EQ(info.Key, "");
  EXPECT_FALSE(info.LastModified.has_value());
  EXPECT_THAT(backend_->Delete(ctx_, "missing"), IsOk());
  EXPECT_THAT(backend_->Delete(ctx_, "no/such/dir/below"), IsOk());
}

TEST_F(LocalFixture, StatKeepsTheKeyAndReportsSizeAndNanosecondTime) {
  ASSERT_THAT(put("x//y", "twelve bytes"), IsOk());
  // UTIME_OMIT leaves the access time alone, and the second entry sets the modification time with
  // nanoseconds, so the check below sees whether Stat keeps full precision.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "x" / "y").c_str(), times, 0), 0);
  auto [info, err] = backend_->Stat(ctx_, "x//y");
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(info.Key, "x//y");
  EXPECT_EQ(info.Size, 12);
  EXPECT_EQ(info.ContentType, "");
  EXPECT_EQ(info.ETag, "");
  ASSERT_TRUE(info.LastModified.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(info.LastModified->time_since_epoch()).count(),
            1700000000123456789LL);
}

// Put ignores the declared size of 999 and the content type. The root holds only k afterwards, so
// no sidecar or other file records them.
TEST_F(LocalFixture, ContentTypeAndSizeAreNotRecorded) {
  ChunkSource src("abc");
  ASSERT_THAT(runAwaitable(backend_->Put(ctx_, "k", src, 999, "image/png")), IsOk());
  auto [info, err] = backend_->Stat(ctx_, "k");
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(info.Size, 3);
  EXPECT_EQ(info.ContentType, "");
  EXPECT_THAT(dirEntries(root_), testing::ElementsAre("k"));
}

// Opening a directory read-only succeeds, so Get and Stat both accept it. Only the first read
// fails, and its error has no "storage:" prefix because FileReader returns the system error
// unwrapped.
TEST_F(LocalFixture, DirectoryKeyOpensButItsFirstReadFails) {
  fs::create_directories(root_ / "d");
  auto [info, serr] = backend_->Stat(ctx_, "d");
  EXPECT_THAT(serr, IsOk());
  auto [r, err] = backend_->Get(ctx_, "d");
  ASSERT_THAT(err, IsOk());
  std::byte b[16];
  EXPECT_EQ(r->Read(b).err.text(), "read " + (root_ / "d").string() + ": is a directory");
}

// Delete calls unlink on the path, which removes a link itself and leaves its target's content in
// place.
TEST_F(LocalFixture, DeleteRemovesOnlyTheOnePath) {
  ASSERT_THAT(put("a/b", "x"), IsOk());
  ASSERT_THAT(backend_->Delete(ctx_, "a/b"), IsOk());
  EXPECT_FALSE(fs::exists(root_ / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(root_ / "a"));  // left in place although empty
  ASSERT_THAT(backend_->Delete(ctx_, "a"), IsOk());  // an empty directory goes
  EXPECT_FALSE(fs::exists(root_ / "a"));

  writeFile(base_ / "target", "kept");
  fs::create_symlink(base_ / "target", root_ / "link");
  ASSERT_THAT(backend_->Delete(ctx_, "link"), IsOk());
  EXPECT_FALSE(fs::is_symlink(root_ / "link"));
  EXPECT_EQ(readFile(base_ / "target"), "kept");
}

// With the root gone, Get and Stat see ENOENT and report not found, Delete succeeds, and List
// fails at its first open. Put recreates the root and the a directory through mkdirAll.
TEST_F(LocalFixture, VanishedRootReadsAsEmptyAndIsRecreatedByPut) {
  fs::remove_all(root_);
  EXPECT_TRUE(Is(backend_->Get(ctx_, "k").err, ErrObjectNotFound()));
  EXPECT_TRUE(Is(backend_->Stat(ctx_, "k").err, ErrObjectNotFound()));
  EXPECT_THAT(backend_->Delete(ctx_, "k"), IsOk());
  EXPECT_EQ(backend_->List(ctx_, "").err.text(),
            "storage: list: open " + rootText() + ": no such file or directory");
  ASSERT_THAT(put("a/k", "back"), IsOk());
  EXPECT_EQ(get("a/k"), "back");
}

TEST_F(LocalFixture, PresignIsNotSupported) {
  auto [url, err] = backend_->PresignGet(ctx_, "k", std::chrono::minutes(5));
  EXPECT_EQ(url, "");
  EXPECT_EQ(err.text(), "storage: presign: not supported by the local backend");
}

// Every operation checks for NUL before calling the system. Without that check, c_str would end at
// the NUL and the call would act on a/b.
TEST_F(LocalFixture, NulKeyIsNeverShortened) {
  ASSERT_THAT(put("a/b", "old"), IsOk());
  const std::string key = "a/b" + kNul + "zzz";
  EXPECT_FALSE(put(key, "new").ok());
  EXPECT_FALSE(backend_->Get(ctx_, key).err.ok());
  EXPECT_FALSE(backend_->Delete(ctx_, key).ok());
  EXPECT_EQ(get("a/b"), "old");
}

// ---- Put, under both staging strategies ------------------------------------------

class PutTest : public LocalFixture, public testing::WithParamInterface<Staging> {
 protected:
  // The base SetUp already opened an unnamed-staging backend; it is reopened here with the
  // strategy under test.
  void SetUp() override {
    LocalFixture::SetUp();
    open(GetParam());
  }
};

std::string stagingName(const testing::TestParamInfo<Staging>& i) {
  return i.param == Staging::kUnnamedFile ? "unnamed" : "named";
}

INSTANTIATE_TEST_SUITE_P(Staging, PutTest, testing::Values(Staging::kUnnamedFile, Staging::kNamedFile),
                         stagingName);

// Sizes cover no write at all, a single byte, exactly one buffer, one buffer plus one byte, and 5
// MiB. The largest is read in 64 random pieces of 1 to 200000 bytes, cycled, each piece further
// capped by Put's 64 KiB buffer.
TEST_P(PutTest, BodiesOfEverySizeRoundTrip) {
  struct Body {
    const char* name;
    std::size_t size;
    bool random_pieces;
  };
  const Body bodies[] = {{"empty", 0, false},           {"one_byte", 1, false},
                         {"one_chunk", kChunk, false},  {"chunk_and_one", kChunk + 1, false},
                         {"many_mib", 5 << 20, true}};
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> piece(1, 200000);
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.name);
    std::vector<std::size_t> pieces;
    if (b.random_pieces) {
      for (int i = 0; i < 64; ++i) pieces.push_back(piece(rng));
    }
    const std::string data = randomBytes(b.size, static_cast<unsigned>(b.size));
    const std::string key = std::string("bodies/") + b.name;
    ASSERT_THAT(put(key, data, pieces), IsOk());
    EXPECT_EQ(get(key), data);
    EXPECT_EQ(backend_->Stat(ctx_, key).value.Size, static_cast<std::int64_t>(b.size));
    EXPECT_TRUE(fs::is_regular_file(root_ / "bodies" / b.name));
  }
  EXPECT_THAT(dirEntries(root_ / "bodies"), testing::ElementsAre("chunk_and_one", "empty", "many_mib", "one_byte", "one_chunk"));
}

// Each Put replaces the whole file through rename, so a shorter body never keeps the tail of an
// earlier, longer one.
TEST_P(PutTest, ReplacesAllContentAlsoWithShorter) {
  ASSERT_THAT(put("k", std::string(100000, 'a')), IsOk());
  ASSERT_THAT(put("k", "short"), IsOk());
  EXPECT_EQ(get("k"), "short");
  ASSERT_THAT(put("k", ""), IsOk());
  EXPECT_EQ(get("k"), "");
  EXPECT_THAT(dirEntries(root_), testing::ElementsAre("k"));
}

// All three keys clean to root/a/b, so each Put replaces the same file and no second entry
// appears.
TEST_P(PutTest, KeysWithRedundantSeparatorsNameOneFile) {
  ASSERT_THAT(put("a//b", "1"), IsOk());
  ASSERT_THAT(put("./a/b/", "2"), IsOk());
  ASSERT_THAT(put("/a/./b", "3"), IsOk());
  EXPECT_EQ(get("a/b"), "3");
  EXPECT_THAT(dirEntries(root_ / "a"), testing::ElementsAre("b"));
}

// Both staging strategies create the file with 0666, and mkdirAll creates directories with 0755,
// each reduced by the umask. With mask 027 the file gets 0640 and the sub directory 0750.
TEST_P(PutTest, FilesAndDirectoriesFollowTheCreationMask) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    const std::string dir = "m" + std::to_string(mask);
    const Error err = put(dir + "/sub/f", "x");
    ::umask(old);
    ASSERT_THAT(err, IsOk());
    struct stat st;
    ASSERT_EQ(::stat((root_ / dir / "sub" / "f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    ASSERT_EQ(::stat((root_ / dir / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  }
}

// The source fails after 2 * kChunk + 5 bytes. The wrapped error must still match body_err under
// Is, the old content must stay, and d must hold only k, since a named temporary is unlinked by
// the guard and an unnamed one never had a name.
TEST_P(PutTest, FailedSourceLeavesTheOldObjectAndNoTemporary) {
  ASSERT_THAT(put("d/k", "old content"), IsOk());
  const Error body_err = Error::New("http: body: connection reset");
  ChunkSource src(randomBytes(3 * kChunk, 1), {10000}, 2 * kChunk + 5, body_err);
  const Error err = runAwaitable(backend_->Put(ctx_, "d/k", src, -1, ""));
  EXPECT_EQ(err.text(), "storage: write: http: body: connection reset");
  EXPECT_TRUE(Is(err, body_err));
  EXPECT_EQ(get("d/k"), "old content");
  EXPECT_THAT(dirEntries(root_ / "d"), testing::ElementsAre("k"));

  // A new key that failed never appears.
  ChunkSource src2("partial", {}, 3, body_err);
  EXPECT_FALSE(runAwaitable(backend_->Put(ctx_, "d/new", src2, -1, "")).ok());
  EXPECT_TRUE(Is(backend_->Get(ctx_, "d/new").err, ErrObjectNotFound()));
  EXPECT_THAT(dirEntries(root_ / "d"), testing::ElementsAre("k"));
}

// after_read fires within Put's own coroutine. With pieces {20000}, the first observation comes at
// 80000 bytes, once more than kChunk has been copied, and the next two at 100000 and 120000. The
// staging file exists at that point, but a named one starts with the prefix List skips.
TEST_P(PutTest, ReadersSeeTheOldObjectWhileAPutIsUnderWay) {
  const std::string old_data = randomBytes(5 * kChunk + 17, 2);
  const std::string new_data = randomBytes(3 * kChunk, 3);
  ASSERT_THAT(put("k", old_data), IsOk());

  // A reader opened before the Put.
  auto [before, berr] = backend_->Get(ctx_, "k");
  ASSERT_THAT(berr, IsOk());
  std::vector<std::string> seen_during;
  std::vector<std::string> list_during;
  ChunkSource src(new_data, {20000});
  src.after_read = [&](std::size_t pos) {
    if (pos >= kChunk && seen_during.size() < 3) {
      seen_during.push_back(get("k"));
      auto [keys, lerr] = backend_->List(ctx_, "");
      EXPECT_THAT(lerr, IsOk());
      list_during.insert(list_during.end(), keys.begin(), keys.end());
    }
  };
  ASSERT_THAT(runAwaitable(backend_->Put(ctx_, "k", src, -1, "")), IsOk());

  ASSERT_FALSE(seen_during.empty());
  for (const auto& s : seen_during) EXPECT_TRUE(s == old_data) << "a reader saw a partial object";
  for (const auto& k : list_during) EXPECT_EQ(k, "k");
  // The reader opened before the Put still holds the replaced file, so it reads the complete old
  // content.
  auto [rest, rerr] = readAll(*before);
  ASSERT_THAT(rerr, IsOk());
  EXPECT_TRUE(rest == old_data);
  EXPECT_TRUE(get("k") == new_data);
}

// Each writer thread runs its own io_context through runAwaitable and shares one backend. A reader
// thread checks in the meantime that every Get returns one whole content.
TEST_P(PutTest, ConcurrentPutsToOneKeyLeaveOneCompleteContent) {
  constexpr int kWriters = 4;
  constexpr int kPutsEach = 6;
  // Content n is the byte 'A'+n repeated a length that identifies n.
  auto lengthOf = [](int n) { return static_cast<std::size_t>(70000 + 9973 * n); };
  // The first byte gives n, and n fixes both the byte and the length. For n = 5, that is 'F'
  // repeated 70000 + 9973 * 5 = 119865 times, so a torn or mixed file fails one of the checks.
  auto isComplete = [&](const std::string& s) {
    if (s.empty()) return false;
    const int n = s[0] - 'A';
    return n >= 0 && n < kWriters * kPutsEach && s.size() == lengthOf(n) &&
           std::all_of(s.begin(), s.end(), [&](char c) { return c == s[0]; });
  };
  ASSERT_THAT(put("hot/key", std::string(lengthOf(0), 'A')), IsOk());

  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPutsEach; ++i) {
        const int n = w * kPutsEach + i;
        ChunkSource src(std::string(lengthOf(n), static_cast<char>('A' + n)), {7000, 30000});
        if (!runAwaitable(backend_->Put(ctx_, "hot/key", src, -1, "")).ok()) ++failures;
      }
    });
  }
  std::thread reader([&] {
    // Stops after 2000 reads, or earlier once all writers have joined.
    for (int i = 0; i < 2000 && writing.load(); ++i) {
      const std::string s = get("hot/key");
      if (!isComplete(s)) ++torn;
    }
  });
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(isComplete(get("hot/key")));
  // After all 24 Puts, only the object's name remains; no staging file survives.
  EXPECT_THAT(dirEntries(root_ / "hot"), testing::ElementsAre("key"));
}

// ---- List ------------------------------------------------------------------

TEST_F(LocalFixture, ListOnEmptyRootReturnsNoKeys) {
  auto [keys, err] = backend_->List(ctx_, "");
  ASSERT_THAT(err, IsOk());
  EXPECT_TRUE(keys.empty());
}

// Keys are in order even though the put order is not, because entries are sorted by name before
// any descent. In a/c, "Z" (0x5A) sorts before "d" (0x64), and both sort before the byte 0xC3,
// because std::string compares bytes as unsigned. The empty directories contribute no keys.
TEST_F(LocalFixture, ListVisitsEachDirectoryInByteOrderDepthFirst) {
  for (const char* k : {"a0", "a.txt", "a/b", "a/c/d", "a/c/\xc3\xa9", "a/c/Z", "b"}) ASSERT_THAT(put(k, "x"), IsOk());
  fs::create_directories(root_ / "empty" / "deeper");
  auto [keys, err] = backend_->List(ctx_, "");
  ASSERT_THAT(err, IsOk());
  // The root's entries sort as a, a.txt, a0, so a/... comes before a.txt.
  EXPECT_THAT(keys, testing::ElementsAre("a/b", "a/c/Z", "a/c/d", "a/c/\xc3\xa9", "a.txt", "a0", "b"));
}

// Links are reported as keys but never entered, since their directory entries are not directories,
// so link_to_dir and dangling each appear once. A name starting with a dot is a key, while the
// staging prefix hides the planted temporary.
TEST_F(LocalFixture, ListNeverFollowsLinksAndSkipsStagingFiles) {
  ASSERT_THAT(put("dir/f", "x"), IsOk());
  ASSERT_THAT(put(".hidden", "x"), IsOk());
  fs::create_directory_symlink(root_ / "dir", root_ / "link_to_dir");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  writeFile(root_ / "dir" / ".pelorin-tmp-0123456789abcdef", "staging");
  auto [keys, err] = backend_->List(ctx_, "");
  ASSERT_THAT(err, IsOk());
  EXPECT_THAT(keys, testing::ElementsAre(".hidden", "dangling", "dir/f", "link_to_dir"));
}

TEST_F(LocalFixture, ListFailsWholeOnAnUnreadableDirectory) {
  ASSERT_THAT(put("a/k", "x"), IsOk());
  ASSERT_THAT(put("b/k", "x"), IsOk());
  // Others get read and search permission on base_, root_ and a, so an unprivileged user can reach
  // them; only b is closed to everyone.
  fs::permissions(base_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "a", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "b", fs::perms::none);
  const std::string want = "storage: list: open " + (root_ / "b").string() + ": permission denied";
  auto check = [&] {
    auto [keys, err] = backend_->List(ctx_, "");
    return keys.empty() && err.text() == want;  // a/k, gathered first, is dropped
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Root reads every directory: check as an unprivileged user in a child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with code 2 if it cannot switch to uid and gid 65534, which fails the
  // expectation of code 0.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        std::_Exit(check() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A key 200 directories deep. walk closes each directory before descending, so listing it needs
// only about one descriptor at a time.
TEST_F(LocalFixture, ListOfADeepTreeNeedsFewDescriptors) {
  std::string key;
  for (int i = 0; i < 200; ++i) key += "d/";
  key += "f";
  ASSERT_THAT(put(key, "x"), IsOk());
  // Room for a handful of new descriptors, far fewer than the tree's depth.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit low = old_limit;
  low.rlim_cur = static_cast<rlim_t>(lowest_free + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto [keys, err] = backend_->List(ctx_, "");
  // The old limit is restored before any assertion, so a failing assertion cannot leave later
  // tests with the low limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  ASSERT_THAT(err, IsOk());
  EXPECT_THAT(keys, testing::ElementsAre(key));
}

struct PrefixCase {
  const char* name;
  const char* prefix;
  std::vector<std::string> want;
};

class ListPrefixTest : public LocalFixture, public testing::WithParamInterface<PrefixCase> {};

// The prefix is matched against each key as walk builds it, relative to the root and without
// cleaning. "a" matches a/b, a.txt and ab, and "./a" and "/a" match nothing.
TEST_P(ListPrefixTest, MatchesByteForByte) {
  for (const char* k : {"a/b", "a.txt", "ab", "b"}) ASSERT_THAT(put(k, "x"), IsOk());
  auto [keys, err] = backend_->List(ctx_, GetParam().prefix);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(keys, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListPrefixTest,
    testing::Values(PrefixCase{"empty_matches_all", "", {"a/b", "a.txt", "ab", "b"}},
                    PrefixCase{"a", "a", {"a/b", "a.txt", "ab"}}, PrefixCase{"a_slash", "a/", {"a/b"}},
                    PrefixCase{"whole_key", "a/b", {"a/b"}}, PrefixCase{"longer_than_keys", "a/bc", {}},
                    PrefixCase{"dot_slash_not_cleaned", "./a", {}}, PrefixCase{"leading_slash_not_cleaned", "/a", {}},
                    PrefixCase{"no_match", "c", {}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pelorin::storage::local
