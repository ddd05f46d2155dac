// Free and total space of a file system.
#pragma once

#include <filesystem>
#include <optional>

namespace control {

struct FsBytes {
  unsigned long long free = 0;   // available to unprivileged users
  unsigned long long total = 0;
};

// statfsBytes answers the free and total bytes of the file system holding
// path; nullopt when it cannot be read.
std::optional<FsBytes> statfsBytes(const std::filesystem::path& path);

}  // namespace control
