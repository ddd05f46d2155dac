// File answers with Range, If-Modified-Since and If-Range.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "httpd/httpd.h"

namespace httpd {

// serveContent answers a GET or HEAD for size bytes of fd (owned from here
// on), honouring a single "bytes=" range, If-Modified-Since and If-Range.
// An empty contentType leaves the header unset.
void serveContent(Request& req, Response& res, int fd, int64_t size, base::WallTime modTime,
                  std::string_view contentType);

// serveFile opens path and answers it through serveContent; a missing file
// answers 404 "404 page not found". Answers false when it did not serve it.
bool serveFile(Request& req, Response& res, const std::filesystem::path& path, std::string_view contentType);

}  // namespace httpd
