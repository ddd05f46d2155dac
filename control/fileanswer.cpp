/*
 * Checks names taken from a request path and opens them as regular files without following a final
 * symbolic link, then turns the outcome into an HTTP answer. openRegular's error codes drive
 * answerUnopened: kNoRegularFile gives 404, running out of descriptors gives 503, anything else
 * 500. serveRegularFile chains the two and hands an opened descriptor, its size and its
 * modification time to httpd::serveContent.
 */
#include "fileanswer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "httpd/file.h"

namespace control {

bool plainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

base::Result<int> openRegular(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted under the name must not hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    // With O_NOFOLLOW a symbolic link fails with ELOOP, so a link, a missing path and a too-long
    // name all count as nothing to serve.
    bool none = err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG;
    return base::Error(fmt::format("open {}: {}", path.string(), std::strerror(err)),
                       none ? kNoRegularFile : base::outOfDescriptors(err) ? base::kErrNoDescriptors : 0);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error("open " + path.string() + ": not a regular file", kNoRegularFile);
  }
  // Blocking mode is restored once the file is known to be regular, so later reads block as on an
  // ordinary descriptor.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void answerUnopened(httpd::Response& res, const base::Error& e) {
  switch (e.code()) {
    case kNoRegularFile: return httpd::httpError(res, 404, "404 page not found");
    case base::kErrNoDescriptors:
      // The descriptors come back as connections close: the file is there.
      res.headers().set("Retry-After", "1");
      res.headers().set("Cache-Control", "no-store");
      return httpd::httpError(res, 503, "the server is busy; try again in a moment");
    default: return httpd::httpError(res, 500, "500 Internal Server Error");
  }
}

bool serveRegularFile(httpd::Request& req, httpd::Response& res, const std::filesystem::path& path,
                      std::string_view contentType) {
  auto fd = openRegular(path);
  if (!fd) {
    answerUnopened(res, fd.error());
    return false;
  }
  struct stat st {};
  ::fstat(*fd, &st);
  // Only whole seconds are passed, matching the one-second precision of HTTP dates.
  auto mod = base::WallTime(std::chrono::seconds(st.st_mtim.tv_sec));
  httpd::serveContent(req, res, *fd, st.st_size, mod, contentType);
  return true;
}

}  // namespace control
