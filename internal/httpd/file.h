// File answers with Range, If-Modified-Since and If-Range.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string_view>

#include "base/clock.h"
#include "httpd/httpd.h"

namespace httpd {

// serveContent answers a GET or HEAD for size bytes of fd (owned from here
// on), honouring a single "bytes=" range, If-Modified-Since and If-Range.
// An empty contentType leaves the header unset.
void serveContent(Request& req, Response& res, int fd, int64_t size, base::WallTime modTime,
                  std::string_view contentType);

// serveBytes answers bytes held in memory as serveContent answers a file;
// without a modification time no Last-Modified is sent and If-Range never
// holds.
void serveBytes(Request& req, Response& res, std::string_view data, std::optional<base::WallTime> modTime,
                std::string_view contentType);

struct ByteRange {
  int64_t start = 0, length = 0;
};
// parseRange reads a "bytes=" header for a resource of size bytes: nullopt
// when it cannot be satisfied, otherwise the ranges that overlap it.
std::optional<std::vector<ByteRange>> parseRange(std::string_view header, int64_t size);

// serveFile opens path and answers it through serveContent; a missing file
// answers 404 "404 page not found". Answers false when it did not serve it.
bool serveFile(Request& req, Response& res, const std::filesystem::path& path, std::string_view contentType);

}  // namespace httpd
