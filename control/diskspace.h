// Free and total space of a file system.
#pragma once

#include <filesystem>

namespace control {

struct FsBytes {
  unsigned long long free = 0;   // available to unprivileged writers
  unsigned long long total = 0;  // all blocks
};

// statfsBytes answers the free and total bytes of the file system holding
// path; (0, 0) when its statistics cannot be read.
FsBytes statfsBytes(const std::filesystem::path& path);

}  // namespace control
