#include "base/files.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace base {

namespace {

Error sysError(std::string_view what, const fs::path& p, int err) {
  return errorf("{} {}: {}", what, p.string(), std::strerror(err));
}

Result<void> writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno), errno);  // the code is errno
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return ok();
}

}  // namespace

Result<void> syncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open directory", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return sysError("sync directory", dir, err);
  return ok();
}

namespace {

// uniqueSuffix names one temporary file: the process, a count within it and
// a few random bits, so two writers of one file (threads or processes) never
// share a temporary file.
std::string uniqueSuffix() {
  static std::atomic<unsigned long> count{0};
  static const unsigned long seed = [] {
    std::random_device rd;
    return (static_cast<unsigned long>(rd()) << 16) ^ rd();
  }();
  return fmt::format("{}.{}.{:x}", ::getpid(), count.fetch_add(1), seed & 0xffffff);
}

}  // namespace

Result<void> writeFileDurable(const fs::path& path, std::string_view data, mode_t mode) {
  auto failed = [](int err) { return Error(std::strerror(err), err == ENOSPC || err == EDQUOT ? kErrNoSpace : kErrWrite); };
  // A temporary file of its own, created here and never reopened: a file
  // left behind by an earlier crash (perhaps with a wider mode) is never
  // written into. It is created readable by the owner only and gets its
  // mode before any data goes in.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = path;
    tmp += ".tmp-" + uniqueSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return failed(errno);
  // giveUp closes and removes the temporary file after a failed step.
  auto giveUp = [&](int err, bool open) {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return failed(err);
  };
  if (::fchmod(fd, mode) != 0) return giveUp(errno, true);
  if (auto w = writeAll(fd, data); !w) return giveUp(w.error().code(), true);
  if (::fsync(fd) != 0) return giveUp(errno, true);
  if (::close(fd) != 0) return giveUp(errno, false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return giveUp(errno, false);
  // The single temporary name of earlier versions of this writer: a
  // leftover of a crash there may hold an old copy with a wider mode.
  fs::path legacy = path;
  legacy += ".tmp";
  struct stat st {};
  if (::lstat(legacy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(legacy.c_str());
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failed(errno);
  int rc = ::fsync(dir);
  int err = errno;
  ::close(dir);
  if (rc != 0) return failed(err);
  return ok();
}

namespace {

bool allOf(std::string_view s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

// durableTempOwner is the process id in a temporary name of
// writeFileDurable ("<name>.tmp-<pid>.<count>.<hex>"), 0 when the name is
// not of that form.
pid_t durableTempOwner(std::string_view name) {
  size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return 0;
  std::string_view rest = name.substr(at + 5);
  size_t d1 = rest.find('.');
  if (d1 == std::string_view::npos) return 0;
  size_t d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return 0;
  std::string_view pid = rest.substr(0, d1), count = rest.substr(d1 + 1, d2 - d1 - 1), bits = rest.substr(d2 + 1);
  if (!allOf(pid, ::isdigit) || !allOf(count, ::isdigit) || !allOf(bits, ::isxdigit)) return 0;
  if (pid.size() > 9 || count.size() > 20 || bits.size() > 6) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

}  // namespace

Result<int> removeDurableLeftovers(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return errorf("read directory {}: {}", dir.string(), ec.message());
  }
  int removed = 0;
  for (; !ec && it != end; it.increment(ec)) {
    fs::path p = it->path();
    pid_t owner = durableTempOwner(p.filename().string());
    if (owner <= 0) continue;
    // A writer that still runs (another process of this program) keeps its
    // file.
    if (owner != ::getpid() && (::kill(owner, 0) == 0 || errno != ESRCH)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  if (removed > 0) (void)syncDir(dir);
  return removed;
}

namespace {

// readRest appends what is left to read of fd to out; the read's errno, or 0.
int readRest(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

namespace {

// openToRead opens path for reading without waiting for a writer: a named
// pipe (or anything else that would make open wait) is opened non-blocking
// and refused once fstat has said what it is. Other files are read as
// usual (blocking again). -1 and errno when the open failed; -1 and
// *notFile set when it was refused.
int openToRead(const fs::path& path, bool regularOnly, struct stat& st, bool* notFile) {
  *notFile = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  bool refused = regularOnly ? !S_ISREG(st.st_mode) : (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  if (refused) {
    ::close(fd);
    *notFile = true;
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<std::optional<std::string>> readFileIfExists(const fs::path& path) {
  struct stat st {};
  bool notFile = false;
  int fd = openToRead(path, false, st, &notFile);
  if (notFile) return errorf("read {}: not a regular file", path.string());
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return sysError("open", path, errno);
  }
  std::string out;
  int err = readRest(fd, out);
  ::close(fd);
  if (err) return sysError("read", path, err);
  return std::optional<std::string>(std::move(out));
}

bool FileStamp::settled() const {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  auto nanos = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return nanos(now) - std::max(nanos(mtime), nanos(ctime)) > kStampSettleNanos;
}

namespace {

FileStamp stampFrom(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

}  // namespace

std::optional<FileStamp> stampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampFrom(st);
}

Result<std::optional<StampedText>> readFileStamped(const fs::path& path) {
  struct stat st {};
  bool notFile = false;
  int fd = openToRead(path, true, st, &notFile);
  if (notFile) return errorf("read {}: not a regular file", path.string());
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<StampedText>();
    return sysError("open", path, errno);
  }
  StampedText out;
  out.stamp = stampFrom(st);
  int err = readRest(fd, out.text);
  ::close(fd);
  if (err) return sysError("read", path, err);
  return std::optional<StampedText>(std::move(out));
}

Result<std::string> readFile(const fs::path& path) {
  auto r = readFileIfExists(path);
  if (!r) return r.error();
  if (!r->has_value()) return sysError("open", path, ENOENT);
  return std::move(**r);
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::optional<nlohmann::ordered_json> readJSONFile(const fs::path& path) {
  auto text = readFile(path);
  if (!text || !jsonDepthWithin(*text)) return std::nullopt;
  auto v = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string readTrim(const fs::path& path) {
  auto r = readFile(path);
  if (!r) return "";
  return trimSpace(*r);
}

}  // namespace base
