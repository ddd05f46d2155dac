// Test and bench helper: the top-level boxes of an MP4 file's bytes.
#pragma once

#include <cstdint>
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

}  // namespace control::testing
