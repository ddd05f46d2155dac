// Test pieces: a fake EDID base block and a fake DRM connector folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace display::testing {

// makeEDID builds a 128-byte base block with the maker bytes, a serial
// number and, when name is not empty, a monitor-name descriptor holding it
// (cut to 13 bytes, ended by a line feed and blanks as monitors do).
inline std::string makeEDID(unsigned char maker0, unsigned char maker1, const std::string& name, int serial = 1) {
  std::string e(128, '\0');
  for (int i = 1; i <= 6; i++) e[i] = '\xff';
  e[8] = static_cast<char>(maker0);
  e[9] = static_cast<char>(maker1);
  e[10] = 0x34;
  e[11] = 0x12;
  e[12] = static_cast<char>(serial & 0xff);
  e[13] = static_cast<char>((serial >> 8) & 0xff);
  // A serial-number descriptor first, so the name is found by its tag.
  e[57] = '\xff';
  if (!name.empty()) {
    std::string text = name.substr(0, 13);
    if (text.size() < 13) text += "\n";
    text.resize(13, ' ');
    e[72 + 3] = '\xfc';
    e.replace(72 + 5, 13, text);
  }
  return e;
}

// writeConnector lays out one connector folder under drm.
inline void writeConnector(const std::filesystem::path& drm, const std::string& dirName, const std::string& status,
                           const std::string& modes, const std::string& edid) {
  auto d = drm / dirName;
  std::filesystem::create_directories(d);
  std::ofstream(d / "status", std::ios::binary) << status;
  std::ofstream(d / "modes", std::ios::binary) << modes;
  std::ofstream(d / "edid", std::ios::binary) << edid;
}

}  // namespace display::testing
