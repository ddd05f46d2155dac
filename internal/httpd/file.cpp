#include "httpd/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace httpd {

namespace {

struct Range {
  int64_t start = 0, length = 0;
};

// parseRange reads a "bytes=" header for a resource of size bytes. nullopt:
// the header is not satisfiable; an empty vector: no usable range (whole).
std::optional<std::vector<Range>> parseRange(std::string_view h, int64_t size) {
  std::vector<Range> out;
  if (h.empty()) return out;
  if (h.rfind("bytes=", 0) != 0) return std::nullopt;
  h.remove_prefix(6);
  bool any = false;
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view part = h.substr(0, comma);
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string a(part.substr(0, dash)), b(part.substr(dash + 1));
    auto num = [](const std::string& s, int64_t& v) {
      if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) return false;
      v = std::stoll(s);
      return true;
    };
    Range r;
    if (a.empty()) {
      int64_t n;
      if (!num(b, n)) return std::nullopt;
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      int64_t s;
      if (!num(a, s)) return std::nullopt;
      if (s >= size) continue;  // does not overlap
      r.start = s;
      if (b.empty()) r.length = size - s;
      else {
        int64_t e;
        if (!num(b, e) || e < s) return std::nullopt;
        if (e >= size) e = size - 1;
        r.length = e - s + 1;
      }
    }
    any = true;
    out.push_back(r);
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

void serveContent(Request& req, Response& res, int fd, int64_t size, base::WallTime modTime,
                  std::string_view contentType) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(modTime);
  bool haveTime = modTime.time_since_epoch().count() > 0;
  if (haveTime) res.headers().set("Last-Modified", httpDate(secs));

  if ((req.method == "GET" || req.method == "HEAD") && haveTime) {
    std::string ims = req.header("If-Modified-Since");
    if (!ims.empty()) {
      if (auto t = parseHttpDate(ims); t && secs <= *t) {
        res.headers().del("Content-Type");
        res.headers().del("Content-Length");
        res.status(304);
        ::close(fd);
        return;
      }
    }
  }
  if (!contentType.empty()) res.headers().set("Content-Type", contentType);
  res.headers().set("Accept-Ranges", "bytes");

  std::string range = req.header("Range");
  if (!range.empty()) {
    std::string ifRange = req.header("If-Range");
    if (!ifRange.empty()) {
      // Only a date is understood (no entity tags are sent): the range holds
      // while the file has not changed since.
      auto t = parseHttpDate(ifRange);
      if (!t || !haveTime || secs > *t) range.clear();
    }
  }
  if (!range.empty() && (req.method == "GET" || req.method == "HEAD")) {
    auto ranges = parseRange(range, size);
    if (!ranges) {
      res.headers().set("Content-Range", "bytes */" + std::to_string(size));
      httpError(res, 416, "invalid range: failed to overlap");
      ::close(fd);
      return;
    }
    if (ranges->size() == 1) {
      auto r = (*ranges)[0];
      res.headers().set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                             std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
      res.status(206);
      res.setFileBody(fd, r.start, r.length);
      return;
    }
    // Several ranges: the whole file serves them all.
  }
  res.status(200);
  res.setFileBody(fd, 0, size);
}

bool serveFile(Request& req, Response& res, const std::filesystem::path& path, std::string_view contentType) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) httpError(res, 404, "404 page not found");
    else httpError(res, 500, "500 Internal Server Error");
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    httpError(res, 404, "404 page not found");
    return false;
  }
  auto mod = base::WallTime(std::chrono::seconds(st.st_mtim.tv_sec));
  serveContent(req, res, fd, st.st_size, mod, contentType);
  return true;
}

}  // namespace httpd
