// File answers of names that come from a request path: the name check and
// an open that never follows a symbolic link and takes regular files only.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "httpd/httpd.h"

namespace control {

// kMaxNameBytes is the longest file name the file system holds.
inline constexpr size_t kMaxNameBytes = 255;

// plainName: a name of 1 to 255 bytes with no NUL or other control byte
// (below 0x20, and 0x7F). Names from a request path that fail it answer 404.
bool plainName(std::string_view name);

// Error code of openRegular when there is nothing to serve: the file is
// missing, a symbolic link, not a regular file, or its name is too long.
inline constexpr int kNoRegularFile = 1;

// openRegular opens path read-only without following a symbolic link in
// its last element and answers the descriptor of a regular file (the
// caller owns it); base::kErrNoDescriptors when none was left to open it.
base::Result<int> openRegular(const std::filesystem::path& path);

// answerUnopened answers a file that could not be opened: 404 "404 page
// not found" when there is nothing to serve (kNoRegularFile), a busy 503
// with Retry-After when descriptors ran out (base::kErrNoDescriptors), 500
// for any other failure.
void answerUnopened(httpd::Response& res, const base::Error& e);

// serveRegularFile answers a GET or HEAD with the regular file at path
// (ranges and conditional requests as httpd::serveContent answers them), or
// answerUnopened's answer. Answers false when it did not serve the file.
bool serveRegularFile(httpd::Request& req, httpd::Response& res, const std::filesystem::path& path,
                      std::string_view contentType);

}  // namespace control
