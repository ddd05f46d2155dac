// The staging directory: a verified package waits here for the installer.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/files.h"
#include "update/internal.h"
#include "update/update.h"

namespace update {

// Closes the descriptor it held, takes the other's and leaves that one at -1; a self-move does
// nothing.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::close() {
  // fd_ becomes -1 before close runs, so the destructor never closes twice even when close fails;
  // with nothing open the answer is 0.
  int rc = fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0;
  return rc;
}

StagedPaths stagedPaths(const fs::path& dir) { return {dir / "staged.pkg", dir / "staged.sig", dir / "staged.json"}; }

namespace {

// ENOENT gets code kErrNotExist with the same message, so callers can tell a missing staged file
// by its code.
base::Error sysErr(std::string_view what, const fs::path& p, int err) {
  base::Error e = base::errorf("{} {}: {}", what, p.string(), std::strerror(err));
  return err == ENOENT ? base::Error(e.message(), kErrNotExist) : e;
}

// Loops over partial writes; the error holds only the strerror text, and callers add the path.
base::Result<void> writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return base::ok();
}

base::Result<void> removeIfThere(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sysErr("remove", p, errno);
  return base::ok();
}

}  // namespace

// Tries dir first and recurses into the parent only on ENOENT. EEXIST on either attempt counts as
// success, so a directory made in between does no harm.
base::Result<void> mkdirAll(const fs::path& dir) {
  if (dir.empty()) return base::ok();
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return base::ok();
  if (errno != ENOENT) return sysErr("mkdir", dir, errno);
  if (auto p = mkdirAll(dir.parent_path()); !p) return p;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sysErr("mkdir", dir, errno);
  return base::ok();
}

base::Result<void> writeStaged(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sysErr("open", path, errno);
  File f(fd);
  if (auto w = writeAllFd(fd, data); !w) return w.error().wrap("write " + path.string());
  if (::fsync(fd) != 0) return sysErr("sync", path, errno);
  if (f.close() != 0) return sysErr("close", path, errno);
  return base::ok();
}

base::Result<void> ClearStaged(const fs::path& dir) {
  auto p = stagedPaths(dir);
  base::Result<void> first;
  // Every file is tried even after a failure. first stays ok until the first error, then becomes
  // falsy, so later errors never replace it.
  for (const auto& f : {p.pkg, p.manifest, p.sig})
    if (auto r = removeIfThere(f); !r && first) first = r;
  return first;
}

bool removeOrphan(const fs::path& dir) {
  auto p = stagedPaths(dir);
  std::error_code ec;
  // staged.json is written last, so a package without it is a staging that stopped half-way.
  if (!fs::exists(p.pkg, ec) || fs::exists(p.manifest, ec)) return false;
  return ::unlink(p.pkg.c_str()) == 0;
}

PartFile::PartFile(fs::path path) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) file_ = File(fd);
}

// After a successful finishPart the path no longer exists, so this unlink has nothing to remove.
PartFile::~PartFile() {
  file_.close();
  ::unlink(path_.c_str());
}

base::Result<void> PartFile::write(std::string_view data) {
  if (auto w = writeAllFd(file_.fd(), data); !w) return w;
  // written_ grows only after the whole chunk is written.
  written_ += static_cast<int64_t>(data.size());
  return base::ok();
}

bool PartFile::finish() {
  // The close happens even when fsync failed, and both must succeed.
  bool synced = ::fsync(file_.fd()) == 0;
  return file_.close() == 0 && synced;
}

base::Result<Manifest> finishPart(const Keys& keys, const fs::path& dir, const fs::path& part,
                                  std::string_view manifest, std::string_view signature, std::string_view installed) {
  // Verification reads through a fresh descriptor, so what is checked is what reached the disk.
  int rfd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return sysErr("open", part, errno);
  File in(rfd);
  release::FdReader reader(rfd);
  auto m = Verify(keys, manifest, signature, reader, installed);
  if (!m) return m;

  auto p = stagedPaths(dir);
  // staged.pkg, then staged.sig, then staged.json; a later failure removes what was already
  // written, so staged.json exists only for a complete set.
  if (::rename(part.c_str(), p.pkg.c_str()) != 0)
    return base::errorf("update: could not stage the package: {}", sysErr("rename", part, errno).message());
  if (auto w = writeStaged(p.sig, signature); !w) {
    ::unlink(p.pkg.c_str());
    return w.error();
  }
  if (auto w = writeStaged(p.manifest, manifest); !w) {
    ::unlink(p.pkg.c_str());
    ::unlink(p.sig.c_str());
    return w.error();
  }
  return m;
}

base::Result<void> prepareDir(const fs::path& dir) {
  if (auto c = ClearStaged(dir); !c) return c.error().wrap("update: could not clear the previous package");
  if (auto m = mkdirAll(dir); !m) return m;
  return base::ok();
}

base::Result<Manifest> Stage(const Keys& keys, const fs::path& dir, release::Container& c, std::string_view installed) {
  if (c.PayloadSize > kMaxPackage)
    return base::errorf("update: that package claims {} bytes; a Vevaruri refuses anything over {}", c.PayloadSize,
                        kMaxPackage);
  if (auto p = prepareDir(dir); !p) return p.error();
  fs::path part = dir / "upload.part";
  PartFile out(part);
  base::Error notWritten("update: the package could not be written to this Vevaruri's storage");
  if (!out) return notWritten;
  std::vector<char> buf(256 * 1024);
  while (out.written() <= kMaxPackage) {
    // Reads stop at kMaxPackage + 1 bytes in total. For example, at written = kMaxPackage - 10,
    // want = min(262144, 11) = 11. One byte over is enough to refuse, without reading the rest of
    // an oversize upload.
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), kMaxPackage + 1 - out.written()));
    auto n = c.Payload->read(buf.data(), want);
    if (!n) return n.error().wrap("update: the upload did not finish");
    if (*n == 0) break;
    if (auto w = out.write(std::string_view(buf.data(), *n)); !w) return w.error().wrap("update: the upload did not finish");
  }
  if (out.written() > kMaxPackage)
    return base::errorf("update: that package is larger than {} bytes; refusing it", kMaxPackage);
  if (!out.finish()) return notWritten;
  return finishPart(keys, dir, part, c.Manifest, c.Signature, installed);
}

base::Result<OpenedStage> OpenStaged(const Keys& keys, const fs::path& dir, std::string_view installed) {
  auto p = stagedPaths(dir);
  std::string manifest, sig;
  for (auto [path, out] : {std::pair{&p.manifest, &manifest}, std::pair{&p.sig, &sig}}) {
    auto r = base::readFileIfExists(*path);
    if (!r) return r.error();
    // A missing manifest or signature is reported as ENOENT, which gives kErrNotExist.
    if (!r->has_value()) return sysErr("open", *path, ENOENT);
    *out = std::move(**r);
  }
  int fd = ::open(p.pkg.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysErr("open", p.pkg, errno);
  OpenedStage s;
  s.pkg = File(fd);
  release::FdReader reader(fd);
  auto m = Verify(keys, manifest, sig, reader, installed);
  if (!m) return m.error();
  s.manifest = std::move(*m);
  // Rewinding lets the installer read from the start the same descriptor, and so the same bytes,
  // that were just verified.
  if (::lseek(fd, 0, SEEK_SET) != 0) return sysErr("seek", p.pkg, errno);
  return s;
}

base::Result<Manifest> StagedManifest(const Keys& keys, const fs::path& dir, std::string_view installed) {
  // The verified descriptor is closed here; only the manifest is kept.
  auto s = OpenStaged(keys, dir, installed);
  if (!s) return s.error();
  return std::move(s->manifest);
}

}  // namespace update
