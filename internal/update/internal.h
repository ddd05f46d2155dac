// Pieces shared by the files of the update package (not part of its
// interface).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "update/update.h"

namespace update {

// mkdirAll creates dir and its missing parents with mode 0755.
base::Result<void> mkdirAll(const fs::path& dir);

// prepareDir clears the staged package and creates the directory (0755).
base::Result<void> prepareDir(const fs::path& dir);

// PartFile is "upload.part" or "download.part": removed first, created
// with mode 0600, and removed again with the object, whatever happened.
class PartFile {
 public:
  explicit PartFile(fs::path path);
  ~PartFile();
  explicit operator bool() const { return static_cast<bool>(file_); }
  base::Result<void> write(std::string_view data);
  int64_t written() const { return written_; }
  // finish syncs and closes; false when either fails.
  bool finish();

 private:
  fs::path path_;
  File file_;
  int64_t written_ = 0;
};

// finishPart verifies the written part file from a fresh descriptor,
// renames it to "staged.pkg" and writes "staged.sig", then "staged.json".
base::Result<Manifest> finishPart(const Keys& keys, const fs::path& dir, const fs::path& part,
                                  std::string_view manifest, std::string_view signature, std::string_view installed);

// trimBlank cuts white space at both ends.
std::string_view trimBlank(std::string_view s);

// jsonField finds key in a JSON object: an exact match wins, else the first
// key equal without regard to letter case.
const nlohmann::json* jsonField(const nlohmann::json& obj, std::string_view key);

}  // namespace update
