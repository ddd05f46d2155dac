// Test and bench helpers: the top-level boxes of an MP4 file's bytes, and a
// fragmented recording spread to a given media size a fragment.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace control::testing {

// TopBox is one top-level box: its type, where it starts and its size.
struct TopBox {
  std::string type;
  uint64_t offset, size;
};

// topBoxes lists the top-level boxes with 32-bit sizes, up to the first
// box that is cut or has no such size.
inline std::vector<TopBox> topBoxes(const std::string& data) {
  std::vector<TopBox> out;
  for (uint64_t off = 0; off + 8 <= data.size();) {
    auto b = [&](size_t i) { return uint64_t(static_cast<unsigned char>(data[off + i])); };
    uint64_t size = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    if (size < 8) break;
    out.push_back({data.substr(off + 4, 4), off, size});
    off += size;
  }
  return out;
}

// writeSpread writes a fragmented recording's bytes to out without its
// fragment index, each media data box grown to mediaBytes (when smaller)
// with a hole after its samples: fragments lie as far apart as in a
// recording of mediaBytes a fragment, in little disk; firstMediaBytes
// (when not 0) stands for mediaBytes in the first one. A last box that data
// cuts short is written as far as data holds it. false when the file could
// not be written.
inline bool writeSpread(const std::string& data, const std::filesystem::path& out, uint32_t mediaBytes,
                        uint32_t firstMediaBytes = 0) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  uint64_t at = 0;
  bool ok = true;
  auto put = [&](const char* p, size_t n) {
    ok = ok && ::pwrite(fd, p, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    at += n;
  };
  bool first = true;
  for (const auto& b : topBoxes(data)) {
    if (b.type == "mfra") continue;
    const uint32_t want = b.type == "mdat" && first && firstMediaBytes ? firstMediaBytes : mediaBytes;
    const uint64_t held = std::min<uint64_t>(b.size, data.size() - b.offset);
    if (b.type == "mdat") first = false;
    if (b.type != "mdat" || b.size >= want) {
      put(data.data() + b.offset, held);
      continue;
    }
    const char size[4] = {char(want >> 24), char(want >> 16), char(want >> 8), char(want)};
    put(size, 4);
    put(data.data() + b.offset + 4, held - 4);
    at += want - b.size;  // a box cut short stays as short of its size
  }
  ok = ok && ::ftruncate(fd, static_cast<off_t>(at)) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace control::testing
