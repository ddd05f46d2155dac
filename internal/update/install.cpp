// Install gating and the swap of the program file.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "update/update.h"

namespace update {

namespace {

// One reason an install must wait: on is the activity flag, reason is the sentence shown, and wait
// is appended only when the caller wants to say that the update will wait.
struct Hold {
  bool on;
  const char* reason;
  const char* wait;
};

// Answers (true, "") when nothing is going on, otherwise false with the first held reason in table
// order, with viewers checked last. For example, RecordingActive with Viewers 3 yields only the
// recording sentence.
std::pair<bool, std::string> firstReason(const Activity& a, bool withWait) {
  const Hold holds[] = {
      {a.RecordingActive, "A recording is in progress.",
       " The update will wait until it finishes — footage is never interrupted."},
      {a.Broadcasting, "You are broadcasting.", " The update will wait until the broadcast ends."},
      {a.Restreaming, "You are streaming to a destination.", " The update will wait until that stops."},
      {a.DroneOnline, "The drone is connected and sending a picture.", " The update will wait until the flight ends."},
  };
  for (const auto& h : holds)
    if (h.on) return {false, std::string(h.reason) + (withWait ? h.wait : "")};
  // Viewers 2 with withWait gives "2 viewer(s) are watching. The update will wait until they have
  // finished."
  if (a.Viewers > 0)
    return {false, fmt::format("{} viewer(s) are watching.", a.Viewers) +
                       (withWait ? " The update will wait until they have finished." : "")};
  return {true, ""};
}

base::Error sysErr(std::string_view what, const fs::path& p, int err) {
  return base::errorf("{} {}: {}", what, p.string(), std::strerror(err));
}

// Appends to the whole file name, so "/opt/x" becomes "/opt/x.prev" and an existing extension is
// kept.
fs::path withSuffix(const fs::path& p, const char* suffix) {
  fs::path q = p;
  q += suffix;
  return q;
}

// Returns an error in every case. kErrRolledBack means the old program is back and started.
// kErrNoPrevious means there is no readable ".prev", and nothing is stopped. kErrRollbackFailed
// means the rename or the restart failed. The open is only a probe made before the service is
// stopped.
base::Result<void> rollback(const fs::path& program, Runner& runner, const std::string& cause) {
  fs::path prev = withSuffix(program, ".prev");
  int fd = ::open(prev.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::Error(fmt::format("{}: {} ({})", kNoPreviousText, cause, sysErr("open", prev, errno).message()),
                       kErrNoPrevious);
  ::close(fd);
  (void)runner.Stop();
  // The rename replaces the program and consumes ".prev", so a second roll-back would find nothing
  // to restore.
  if (::rename(prev.c_str(), program.c_str()) != 0)
    return base::Error(fmt::format("update: {} — AND THE ROLLBACK FAILED: {}", cause,
                                   sysErr("rename", prev, errno).message()),
                       kErrRollbackFailed);
  (void)syncDir(program.parent_path());
  if (auto s = runner.Start(); !s)
    return base::Error(
        fmt::format("update: {} — the previous version was restored but would not start: {}", cause,
                    s.error().message()),
        kErrRollbackFailed);
  return base::Error(fmt::format("{}: {}", kRolledBackText, cause), kErrRolledBack);
}

}  // namespace

// Same reasons as CanInstall, but without the sentence about waiting.
std::pair<bool, std::string> Idle(const Activity& a) { return firstReason(a, false); }

std::pair<bool, std::string> CanInstall(const Activity& a) {
  auto r = firstReason(a, true);
  if (r.first) return {true, "Ready to install."};
  return r;
}

base::Result<void> syncDir(const fs::path& dir) {
  // parent_path of a bare file name is empty, which means the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysErr("open", dir, errno);
  int rc = ::fsync(fd);
  // errno is saved before close can overwrite it.
  int err = errno;
  ::close(fd);
  // EINVAL, EPERM and EACCES from fsync count as success; a failed open of the directory still
  // fails.
  if (rc != 0 && err != EINVAL && err != EPERM && err != EACCES) return sysErr("sync", dir, err);
  return base::ok();
}

// The file named path is replaced only after fsync, chmod and close of ".tmp" all succeed, so it
// holds either the old file or the complete new one. Any failure closes and removes ".tmp". The
// rename is not made durable here; callers sync the directory.
base::Result<void> writeExecutable(const fs::path& path, release::Reader& from, Digest* digest) {
  fs::path tmp = withSuffix(path, ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return sysErr("create", tmp, errno);
  File out(fd);
  auto fail = [&](base::Error e) {
    out.close();
    ::unlink(tmp.c_str());
    return e;
  };
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = from.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (digest) digest->add(buf.data(), *n);
    // Partial writes advance off, and EINTR retries without advancing.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysErr("write", tmp, errno));
      }
      off += static_cast<size_t>(w);
    }
  }
  if (::fsync(fd) != 0) return fail(sysErr("sync", tmp, errno));
  // The mode given to open is filtered by the umask, and an existing ".tmp" keeps its old mode
  // under O_TRUNC, so 0755 is set explicitly.
  if (::fchmod(fd, 0755) != 0) return fail(sysErr("chmod", tmp, errno));
  if (out.close() != 0) return fail(sysErr("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysErr("rename", tmp, errno));
  return base::ok();
}

// Nothing is stopped until ".new" is complete and matches opts.want and ".prev" is written and its
// directory synced. Failures before Stop remove ".new" and leave the service as it was.
base::Result<void> Apply(const fs::path& program, release::Reader& payload, Runner& runner, const ApplyOptions& opts) {
  fs::path next = withSuffix(program, ".new"), prev = withSuffix(program, ".prev");
  fs::path dir = program.parent_path();
  // 1. The new program, checked against the manifest as it is written.
  Digest digest;
  auto w = writeExecutable(next, payload, opts.want ? &digest : nullptr);
  // The digest is checked only after the last byte is written; without opts.want the payload is
  // not checked at all.
  if (w && opts.want) w = digest.check(*opts.want);
  if (!w) {
    ::unlink(next.c_str());
    return w.error().wrap("update: could not stage the new version");
  }
  // 2. A copy of the program as it is.
  {
    int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    base::Result<void> c = fd < 0 ? base::Result<void>(sysErr("open", program, errno)) : base::ok();
    if (fd >= 0) {
      // src owns the descriptor and closes it after the copy; the reader only borrows it.
      File src(fd);
      release::FdReader r(fd);
      c = writeExecutable(prev, r);
    }
    if (c) c = syncDir(dir);
    if (!c) {
      ::unlink(next.c_str());
      return c.error().wrap("update: could not preserve the current version");
    }
  }
  // 3.
  if (auto s = runner.Stop(); !s) {
    ::unlink(next.c_str());
    return s.error().wrap("update: could not stop the service");
  }
  // 4.
  if (::rename(next.c_str(), program.c_str()) != 0) {
    auto e = sysErr("rename", next, errno);
    ::unlink(next.c_str());
    (void)runner.Start();
    return e.wrap("update: could not install the new version");
  }
  // 5. The new program is in place; a failed flush must not leave the
  // service stopped.
  if (auto s = syncDir(dir); !s && opts.syncFailed) opts.syncFailed(s.error().wrap("update: installed but could not flush to disk"));
  // 6, 7.
  if (auto s = runner.Start(); !s)
    return rollback(program, runner, "the new version would not start: " + s.error().message());
  if (auto h = runner.Healthy(); !h)
    return rollback(program, runner, "the new version started but was not working: " + h.error().message());
  return base::ok();
}

}  // namespace update
