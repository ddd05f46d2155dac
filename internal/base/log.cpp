/*
 * Writes one log line, with a local-time prefix, to standard error.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {

void writeProcessLog(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(prefix, n).append(message);
  // Adds a line feed only when the message lacks one, so none is doubled.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // Retries partial writes and EINTR; any other error drops the rest of the line silently.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace base
