/*
 * Answers a file system's free and total bytes from statfs, each block count times the block size,
 * with free counting unprivileged blocks.
 */
#include <sys/statfs.h>

#include "diskspace.h"

namespace control {

std::optional<FsBytes> statfsBytes(const std::filesystem::path& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  FsBytes b;
  b.free = static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_bsize);
  b.total = static_cast<unsigned long long>(st.f_blocks) * static_cast<unsigned long long>(st.f_bsize);
  return b;
}

}  // namespace control
