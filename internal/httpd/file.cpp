/*
 * Answers a request for a byte source, either an open file descriptor or a string held in memory,
 * applying If-Modified-Since, If-Range and a single byte range. serveFile opens and checks the
 * path and hands the descriptor to serveContent; serveContent and serveBytes both go through
 * answer. answer sets the headers and status, then calls a body callback with an offset and
 * length, or a drop callback when no body is sent. parseRange turns the Range header into ranges
 * clamped to the size. A header with several ranges falls back to the whole resource with 200.
 */
#include "httpd/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace httpd {

// For size 100: "bytes=-30" gives start 70 and length 30, "bytes=90-200" clamps its end to 99 and
// gives length 10, and "bytes=100-" is skipped because it does not overlap.
std::optional<std::vector<ByteRange>> parseRange(std::string_view h, int64_t size) {
  if (h.rfind("bytes=", 0) != 0) return std::nullopt;
  h.remove_prefix(6);
  std::vector<ByteRange> out;
  auto num = [](std::string_view s, int64_t& v) {
    // At most 18 digits keeps stoll inside int64_t. Accepting only digits rejects signs and inner
    // spaces.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    v = std::stoll(std::string(s));
    return true;
  };
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view part = h.substr(0, comma);
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Empty parts, as from ",," or a trailing comma, are skipped rather than rejected.
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    ByteRange r;
    if (a.empty()) {
      int64_t n;
      if (!num(b, n)) return std::nullopt;
      // A suffix longer than the resource takes all of it. "-0" gives length 0 and is dropped
      // below.
      n = std::min(n, size);
      r.start = size - n;
      r.length = n;
    } else {
      int64_t st;
      if (!num(a, st)) return std::nullopt;
      if (st >= size) continue;  // does not overlap
      r.start = st;
      if (b.empty()) {
        r.length = size - st;
      } else {
        int64_t e;
        // An end before its start rejects the whole header, which answer turns into 416.
        if (!num(b, e) || e < st) return std::nullopt;
        e = std::min(e, size - 1);
        r.length = e - st + 1;
      }
    }
    if (r.length == 0) continue;
    out.push_back(r);
  }
  // A header where no range overlaps is unsatisfiable, the same as a malformed one.
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// answer applies the conditional and range rules for size bytes and hands
// the chosen part to body (offset, length); drop is called when no body
// is sent.
void answer(Request& req, Response& res, int64_t size, std::optional<base::WallTime> modTime,
            std::string_view contentType, const std::function<void(int64_t, int64_t)>& body,
            const std::function<void()>& drop) {
  std::optional<base::WallTime> secs;
  // A zero or pre-epoch time counts as no time. Truncating to whole seconds lets it compare
  // exactly with second-precision HTTP dates.
  if (modTime && modTime->time_since_epoch().count() > 0)
    secs = std::chrono::time_point_cast<std::chrono::seconds>(*modTime);
  if (secs) res.headers().set("Last-Modified", httpDate(*secs));

  if ((req.method == "GET" || req.method == "HEAD") && secs) {
    std::string ims = req.header("If-Modified-Since");
    if (!ims.empty()) {
      // Not modified when the stored seconds are at or before the client's date. For example, a
      // file at 12:00:05 and a header of 12:00:05 give 304, and drop closes the unused descriptor.
      if (auto t = parseHttpDate(ims); t && *secs <= *t) {
        res.headers().del("Content-Type");
        res.headers().del("Content-Length");
        res.status(304);
        drop();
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
      // while the resource has not changed since.
      auto t = parseHttpDate(ifRange);
      // The range is ignored, giving a full 200, when the date is unreadable, there is no
      // modification time, or the resource is newer than the date.
      if (!t || !secs || *secs > *t) range.clear();
    }
  }
  if (!range.empty() && (req.method == "GET" || req.method == "HEAD")) {
    auto ranges = parseRange(range, size);
    if (!ranges) {
      res.headers().set("Content-Range", "bytes */" + std::to_string(size));
      httpError(res, 416, "invalid range: failed to overlap");
      drop();
      return;
    }
    if (ranges->size() == 1) {
      auto r = (*ranges)[0];
      // The end in Content-Range is inclusive: start 70, length 30 and size 100 send "bytes
      // 70-99/100".
      res.headers().set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                             std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
      res.status(206);
      body(r.start, r.length);
      return;
    }
    // Several ranges: the whole resource serves them all.
  }
  res.status(200);
  body(0, size);
}

}  // namespace

void serveContent(Request& req, Response& res, int fd, int64_t size, base::WallTime modTime,
                  std::string_view contentType) {
  // The descriptor passes to the Response through setFileBody, or is closed by drop on 304 and
  // 416, so it has exactly one owner either way.
  answer(req, res, size, modTime, contentType, [&](int64_t off, int64_t len) { res.setFileBody(fd, off, len); },
         [&] { ::close(fd); });
}

void serveBytes(Request& req, Response& res, std::string_view data, std::optional<base::WallTime> modTime,
                std::string_view contentType) {
  answer(req, res, static_cast<int64_t>(data.size()), modTime, contentType,
         [&](int64_t off, int64_t len) {
           // answer passes only an offset and length inside [0, size], so the substring stays
           // inside data.
           res.write(data.substr(static_cast<size_t>(off), static_cast<size_t>(len)));
         },
         [] {});
}

bool serveFile(Request& req, Response& res, const std::filesystem::path& path, std::string_view contentType) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      httpError(res, 404, "404 page not found");
    } else if (errno == EMFILE || errno == ENFILE) {
      // Out of descriptors for a moment: the file is there, ask again.
      httpError(res, 503, "503 Service Unavailable");
      res.headers().set("Retry-After", "1");
      res.headers().set("Cache-Control", "no-store");
    } else {
      httpError(res, 500, "500 Internal Server Error");
    }
    return false;
  }
  struct stat st {};
  // Directories and other non-regular files answer 404 like missing ones. The descriptor is closed
  // first because serveContent never receives it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    httpError(res, 404, "404 page not found");
    return false;
  }
  // Only whole seconds of the mtime are kept, matching what Last-Modified can carry.
  auto mod = base::WallTime(std::chrono::seconds(st.st_mtim.tv_sec));
  serveContent(req, res, fd, st.st_size, mod, contentType);
  return true;
}

}  // namespace httpd
