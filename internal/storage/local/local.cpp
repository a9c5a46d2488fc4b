#include "internal/storage/local/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "internal/storage/local/local_internal.h"

namespace pelorin::storage::local {

std::string clean(std::string_view path) {
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string_view seg = path.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Rooted: ".." never climbs above "/", so it only ever pops.
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  if (segs.empty()) return "/";
  std::string out;
  out.reserve(path.size());
  for (const std::string_view seg : segs) {
    out += '/';
    out.append(seg);
  }
  return out;
}

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::string_view kTempPrefix = ".pelorin-tmp-";
constexpr int kTempNameAttempts = 64;

using base::Error;
using base::Result;
using base::SysError;

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The directory that holds `path`: the path without its last segment ("/"
// for a path directly below "/", and "/" itself for "/").
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes the descriptor on every way out; the result of closing is ignored.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Creates `dir` and its missing ancestors, top down, with 0755 (reduced by
// the umask). An existing directory, or a link to one, is used unchanged; a
// level created by someone else meanwhile counts as created; a level that
// exists but is not a directory fails with ENOTDIR.
// REQUIRES: dir is absolute and clean.
Error mkdirAll(const std::string& dir) {
  if (const std::size_t nul = dir.find('\0'); nul != std::string::npos) {
    // Name the first level that holds the NUL; the system never sees it.
    const std::size_t end = dir.find('/', nul);
    return SysError("mkdir", dir.substr(0, end), EINVAL);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", dir, ENOTDIR);
  }
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string level = dir.substr(0, pos);
    if (::mkdir(level.c_str(), 0755) == 0) continue;
    const int e = errno;
    if (e != EEXIST) return SysError("mkdir", level, e);
    if (::stat(level.c_str(), &st) != 0) return SysError("mkdir", level, errno);
    if (!S_ISDIR(st.st_mode)) return SysError("mkdir", level, ENOTDIR);
  }
  return Error();
}

// A fresh name for a temporary in `dir`. Uniqueness is finally enforced by
// O_EXCL / link's EEXIST; the random part only makes collisions rare.
std::string tempName(const std::string& dir) {
  thread_local std::mt19937_64 rng{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                   std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  std::string name = dir == "/" ? "" : dir;
  name += '/';
  name.append(kTempPrefix);
  name += suffix;
  return name;
}

// Writes all of `data`, retrying short writes and EINTR; returns 0 or errno.
int writeAll(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// Gives the unnamed file behind `fd` a fresh temporary name in `dir` and
// returns that name.
Result<std::string> linkUnnamed(int fd, const std::string& dir) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string name;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    name = tempName(dir);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return {std::move(name), Error()};
    }
    const int e = errno;
    if (e == EEXIST) continue;
    if (e == ENOENT) {
      // No /proc mounted: AT_EMPTY_PATH does the same where the process may use it.
      if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return {std::move(name), Error()};
      if (errno == EEXIST) continue;
    }
    return {"", SysError("link", name, e)};
  }
  return {"", SysError("link", name, EEXIST)};
}

class FileReader final : public base::Reader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Result<std::size_t> Read(std::span<std::byte> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return {static_cast<std::size_t>(n), Error()};
      if (errno == EINTR) continue;
      return {0, SysError("read", path_, errno)};
    }
  }

 private:
  Fd fd_;
  std::string path_;
};

class Local final : public Backend {
 public:
  Local(std::string root, Staging staging) : root_(std::move(root)), staging_(staging) {}

  boost::asio::awaitable<Error> Put(const base::RequestContext& ctx, std::string_view key,
                                    base::AsyncReader& source, std::int64_t size,
                                    std::string_view content_type) const override;
  Result<std::unique_ptr<base::Reader>> Get(const base::RequestContext& ctx,
                                            std::string_view key) const override;
  Result<ObjectInfo> Stat(const base::RequestContext& ctx, std::string_view key) const override;
  Error Delete(const base::RequestContext& ctx, std::string_view key) const override;
  Result<std::vector<std::string>> List(const base::RequestContext& ctx,
                                        std::string_view prefix) const override;
  Result<std::string> PresignGet(const base::RequestContext& ctx, std::string_view key,
                                 std::chrono::nanoseconds lifetime) const override;

 private:
  // The path of the key's file, kept at or below the root.
  Result<std::string> resolve(std::string_view key) const;
  Error walk(const std::string& dir, const std::string& rel, std::string_view prefix,
             std::vector<std::string>& keys) const;

  const std::string root_;
  const Staging staging_;
};

Result<std::string> Local::resolve(std::string_view key) const {
  std::string joined = root_;
  joined += '/';
  joined.append(key);
  std::string path = clean(joined);
  // A root of "/" holds every clean path; otherwise the "/" after the root
  // keeps out siblings such as /srv/objects-old next to /srv/objects.
  if (root_ == "/" || path == root_ ||
      (path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/')) {
    return {std::move(path), Error()};
  }
  return {"", Error::New("storage: key escapes root: " + base::Quote(key))};
}

boost::asio::awaitable<Error> Local::Put(const base::RequestContext&, std::string_view key,
                                         base::AsyncReader& source, std::int64_t,
                                         std::string_view) const {
  auto [path, err] = resolve(key);
  if (err) co_return err;
  const std::string dir = parentOf(path);

  if (hasNul(dir)) {
    const Error cause = mkdirAll(dir);
    co_return Error::Wrap(cause, "storage: mkdir: " + cause.text());
  }
  if (hasNul(path)) {
    const Error cause = SysError("open", path, EINVAL);
    co_return Error::Wrap(cause, "storage: create: " + cause.text());
  }
  if (Error cause = mkdirAll(dir)) co_return Error::Wrap(cause, "storage: mkdir: " + cause.text());

  // What would make opening the destination fail (a directory, a name too
  // long, a link loop, no search permission) fails here, before the copy.
  struct stat st;
  int dest_errno = ::stat(path.c_str(), &st) == 0 ? (S_ISDIR(st.st_mode) ? EISDIR : 0) : errno;
  if (dest_errno == ENOENT) dest_errno = 0;
  if (dest_errno != 0) {
    const Error cause = SysError("open", path, dest_errno);
    co_return Error::Wrap(cause, "storage: create: " + cause.text());
  }

  // Stage the content in a file of its own; it takes the object's name only
  // after the whole copy, so readers never see a partial object and a failed
  // Put leaves the previous one in place.
  Fd file;
  std::string temp;  // the staging file's name while it has one
  bool unnamed = false;
  if (staging_ == Staging::kUnnamedFile) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    const int e = errno;
    if (fd >= 0) {
      file.reset(fd);
      unnamed = true;
    } else if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) {
      // EOPNOTSUPP, EISDIR and EINVAL mean the file system or kernel has no
      // unnamed files; anything else is a real failure to create.
      const Error cause = SysError("open", path, e);
      co_return Error::Wrap(cause, "storage: create: " + cause.text());
    }
  }
  if (!unnamed) {
    int e = EEXIST;
    for (int attempt = 0; attempt < kTempNameAttempts && e == EEXIST; ++attempt) {
      temp = tempName(dir);
      const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      e = fd >= 0 ? 0 : errno;
      file.reset(fd);
    }
    if (e != 0) {
      const Error cause = SysError("open", path, e);
      co_return Error::Wrap(cause, "storage: create: " + cause.text());
    }
  }
  // Removes the staging file's name on every failure below.
  struct TempGuard {
    std::string* name;
    ~TempGuard() {
      if (!name->empty()) (void)::unlink(name->c_str());
    }
  } guard{&temp};

  // Not zeroed: every byte written is first filled by the source.
  const auto chunk = std::make_unique_for_overwrite<std::byte[]>(kChunkSize);
  const std::span<std::byte> buf(chunk.get(), kChunkSize);
  for (;;) {
    auto [n, rerr] = co_await source.Read(buf);
    if (rerr) co_return Error::Wrap(rerr, "storage: write: " + rerr.text());
    if (n == 0) break;
    if (n > buf.size()) {
      const Error cause = Error::New("read: source reported more bytes than it was given room for");
      co_return Error::Wrap(cause, "storage: write: " + cause.text());
    }
    if (const int e = writeAll(file.get(), std::span<const std::byte>(buf.data(), n))) {
      const Error cause = SysError("write", path, e);
      co_return Error::Wrap(cause, "storage: write: " + cause.text());
    }
  }

  if (unnamed) {
    auto [name, lerr] = linkUnnamed(file.get(), dir);
    if (lerr) co_return Error::Wrap(lerr, "storage: write: " + lerr.text());
    temp = std::move(name);
  }
  file.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const Error cause = SysError("rename", path, errno);
    co_return Error::Wrap(cause, "storage: write: " + cause.text());
  }
  temp.clear();  // the name now belongs to the object
  co_return Error();
}

Result<std::unique_ptr<base::Reader>> Local::Get(const base::RequestContext&, std::string_view key) const {
  auto [path, err] = resolve(key);
  if (err) return {nullptr, err};
  if (hasNul(path)) {
    const Error cause = SysError("open", path, EINVAL);
    return {nullptr, Error::Wrap(cause, "storage: open: " + cause.text())};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return {nullptr, ErrObjectNotFound()};
    const Error cause = SysError("open", path, e);
    return {nullptr, Error::Wrap(cause, "storage: open: " + cause.text())};
  }
  return {std::make_unique<FileReader>(fd, std::move(path)), Error()};
}

Result<ObjectInfo> Local::Stat(const base::RequestContext&, std::string_view key) const {
  auto [path, err] = resolve(key);
  if (err) return {ObjectInfo{}, err};
  if (hasNul(path)) {
    const Error cause = SysError("stat", path, EINVAL);
    return {ObjectInfo{}, Error::Wrap(cause, "storage: stat: " + cause.text())};
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return {ObjectInfo{}, ErrObjectNotFound()};
    const Error cause = SysError("stat", path, e);
    return {ObjectInfo{}, Error::Wrap(cause, "storage: stat: " + cause.text())};
  }
  ObjectInfo info;
  info.Key = std::string(key);
  info.Size = static_cast<std::int64_t>(st.st_size);
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  info.LastModified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return {std::move(info), Error()};
}

Error Local::Delete(const base::RequestContext&, std::string_view key) const {
  auto [path, err] = resolve(key);
  if (err) return err;
  int e = 0;
  if (hasNul(path)) {
    e = EINVAL;
  } else {
    if (::unlink(path.c_str()) == 0) return Error();
    const int unlink_errno = errno;
    if (::rmdir(path.c_str()) == 0) return Error();
    const int rmdir_errno = errno;
    // unlink of a directory says EISDIR, rmdir of a file ENOTDIR: report the
    // call that matched the kind of thing at the path.
    e = rmdir_errno == ENOTDIR ? unlink_errno : rmdir_errno;
    if (e == ENOENT) return Error();
  }
  const Error cause = SysError("remove", path, e);
  return Error::Wrap(cause, "storage: remove: " + cause.text());
}

Error Local::walk(const std::string& dir, const std::string& rel, std::string_view prefix,
                  std::vector<std::string>& keys) const {
  // Below the root a directory is entered only when it was seen as one, and
  // O_NOFOLLOW keeps a link swapped in meanwhile from being followed. The
  // root itself is followed, like every keyed operation does.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW);
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return SysError("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    (void)::close(fd);
    return SysError("open", dir, e);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, &::closedir);

  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return SysError("readdir", dir, errno);
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Staging files of Puts under way are not objects.
    if (name.starts_with(kTempPrefix)) continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        if (e == ENOENT) continue;  // removed since it was read
        return SysError("lstat", dir + "/" + ent->d_name, e);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(Entry{std::string(name), is_dir});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // Close before descending, so a deep tree holds one descriptor at a time.
  closer.reset();

  for (const Entry& entry : entries) {
    std::string key = rel.empty() ? entry.name : rel + "/" + entry.name;
    if (entry.is_dir) {
      std::string sub = dir == "/" ? "/" + entry.name : dir + "/" + entry.name;
      if (Error e = walk(sub, key, prefix, keys)) return e;
    } else if (std::string_view(key).starts_with(prefix)) {
      keys.push_back(std::move(key));
    }
  }
  return Error();
}

Result<std::vector<std::string>> Local::List(const base::RequestContext&, std::string_view prefix) const {
  std::vector<std::string> keys;
  if (Error cause = walk(root_, "", prefix, keys)) {
    return {{}, Error::Wrap(cause, "storage: list: " + cause.text())};
  }
  return {std::move(keys), Error()};
}

Result<std::string> Local::PresignGet(const base::RequestContext&, std::string_view,
                                      std::chrono::nanoseconds) const {
  return {"", Error::New("storage: presign: not supported by the local backend")};
}

std::string describeErrno(int e) {
  std::string desc = std::strerror(e);
  if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z') desc[0] = static_cast<char>(desc[0] - 'A' + 'a');
  return desc;
}

}  // namespace

Result<std::unique_ptr<Backend>> newLocal(std::string_view root, Staging staging) {
  std::string abs;
  if (root.starts_with('/')) {
    abs = std::string(root);
  } else {
    const std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), &std::free);
    if (cwd == nullptr) {
      const Error cause = Error::New("getcwd: " + describeErrno(errno));
      return {nullptr, Error::Wrap(cause, "storage: resolve root: " + cause.text())};
    }
    abs = cwd.get();
    abs += '/';
    abs.append(root);
  }
  std::string cleaned = clean(abs);
  if (Error cause = mkdirAll(cleaned)) {
    return {nullptr, Error::Wrap(cause, "storage: create root: " + cause.text())};
  }
  return {std::make_unique<Local>(std::move(cleaned), staging), Error()};
}

Result<std::unique_ptr<Backend>> NewLocal(std::string_view root) {
  // An unnamed file gets its name through /proc/self/fd; without /proc
  // (a bare chroot or container) named temporaries are the safe choice.
  const bool have_proc_fd = ::access("/proc/self/fd", X_OK) == 0;
  return newLocal(root, have_proc_fd ? Staging::kUnnamedFile : Staging::kNamedFile);
}

}  // namespace pelorin::storage::local
