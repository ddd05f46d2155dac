// File helpers: durable writes and reads that tell "missing" from "broken".
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cerrno>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

namespace fs = std::filesystem;

// writeFileDurable writes data to a temporary file of its own beside path
// (path + ".tmp-" + a unique suffix, created new with mode), syncs it,
// renames it over path and syncs the directory. When setting the mode,
// writing, syncing or renaming fails the temporary file is removed; a failed
// directory sync is reported although the new file is already in place. A
// leftover path + ".tmp" of an earlier crash is removed after a successful
// rename.
// Its errors name no path (callers say which file in words): the system's
// reason only, with the code kErrNoSpace when the drive is full (ENOSPC,
// EDQUOT) and kErrWrite otherwise.
Result<void> writeFileDurable(const fs::path& path, std::string_view data, mode_t mode = 0600);
inline constexpr int kErrNoSpace = 1101;
inline constexpr int kErrWrite = 1102;
// kErrNoDescriptors: an open (or a program's pipes) failed because the
// process or the system had no descriptor left (EMFILE, ENFILE): a busy
// moment that passes as connections close, never a missing file.
inline constexpr int kErrNoDescriptors = 1103;
inline bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }
// saveFailed: e is a failed save of writeFileDurable (perhaps wrapped).
inline bool saveFailed(const Error& e) { return e.code() == kErrNoSpace || e.code() == kErrWrite; }
// saveFailureStatus is the HTTP status of a failed save: 507 Insufficient
// Storage when the drive is full, else 500 — never the client's fault.
inline int saveFailureStatus(const Error& e) { return e.code() == kErrNoSpace ? 507 : 500; }

// removeDurableLeftovers removes from dir the temporary files that
// writeFileDurable left behind when the process was killed in the middle of
// a write: regular files named in its own form only ("<name>.tmp-<pid>.<n>.<hex>"),
// and only those whose process is gone or is this one (called at start,
// before this process writes). It answers how many it removed.
Result<int> removeDurableLeftovers(const fs::path& dir);

// syncDir fsyncs a directory so that a rename in it is durable.
Result<void> syncDir(const fs::path& dir);

// readFile reads a whole file; any failure, a missing file included, is an
// error.
Result<std::string> readFile(const fs::path& path);

// readFileIfExists answers nullopt only when the file does not exist; every
// other read failure is an error, never an empty default. A named pipe or a
// socket at the path is refused at once (it is opened non-blocking, then
// looked at), never waited on.
Result<std::optional<std::string>> readFileIfExists(const fs::path& path);

// FileStamp tells one version of a file from another without reading it:
// a file replaced by a rename has another inode, one rewritten in place
// another size or change time. The kernel dates changes with a coarse
// clock, so two rewrites of the same size within one of its ticks can carry
// the same stamp: a stamp tells versions apart only once it has settled
// (its file has not changed for a moment, kStampSettleNanos).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
  bool settled() const;
};
inline constexpr int64_t kStampSettleNanos = 100'000'000;

// stampOf is the stamp of path as it is now; nullopt when it cannot be
// looked at (errno says why).
std::optional<FileStamp> stampOf(const fs::path& path);

// StampedText is a whole regular file and its stamp, both taken from one
// open file, so that a rename over the path between them cannot pair the
// old text with the new stamp.
struct StampedText {
  std::string text;
  FileStamp stamp;
};
// readFileStamped answers nullopt only when the file does not exist; every
// other failure (a file that is not a regular one included) is an error,
// answered at once: the file is opened non-blocking and looked at before
// it is read, so a named pipe at the path never holds the caller.
Result<std::optional<StampedText>> readFileStamped(const fs::path& path);

// readTrim is the whole file with surrounding white space removed; "" when
// it cannot be read.
std::string readTrim(const fs::path& path);

std::string trimSpace(std::string_view s);

// readJSONFile reads and parses a whole JSON file; nullopt when it cannot be
// read, is not JSON or nests deeper than kMaxJSONDepth (the settings loaders
// then use their defaults).
std::optional<nlohmann::ordered_json> readJSONFile(const fs::path& path);

}  // namespace base
