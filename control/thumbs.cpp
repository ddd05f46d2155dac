// One 480-pixel-wide JPEG per recording, made on demand or by the
// background pre-generator, at most one at a time across the process.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/files.h"
#include "base/process.h"
#include "recordings.h"

namespace control {

using namespace std::chrono_literals;

const char* const errThumbBusy = "another thumbnail is being made";

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool pathExists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// GateHold frees a taken gate on every way out.
struct GateHold {
  Gate& g;
  ~GateHold() { g.release(); }
};

// nonEmptyFile: the path is a file with at least one byte.
bool nonEmptyFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// grabFrame runs ffmpeg for one scaled frame into tmp; seek is "" for the
// first frame.
base::Result<void> grabFrame(const fs::path& rec, const fs::path& tmp, const std::string& seek) {
  base::RunSpec runSpec;
  runSpec.argv = {"ffmpeg", "-y", "-loglevel", "error"};
  if (!seek.empty()) runSpec.argv.insert(runSpec.argv.end(), {"-ss", seek});
  auto input = recordingInputArgs();
  runSpec.argv.insert(runSpec.argv.end(), input.begin(), input.end());
  runSpec.argv.insert(runSpec.argv.end(), {"-i", rec.string(), "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "6",
                                     "-f", "image2", tmp.string()});
  runSpec.timeout = 20s;
  auto r = base::runProgram(runSpec);
  if (!r) return r.error();
  if (r->timedOut) return base::Error("ffmpeg: timed out");
  if (!r->success()) {
    std::string msg = base::trimSpace(r->err);
    return base::errorf("ffmpeg: exit status {}{}{}", r->exitCode, msg.empty() ? "" : ": ", msg);
  }
  return base::ok();
}

}  // namespace

fs::path thumbPathFor(const base::Config& cfg, const std::string& name) { return cfg.thumbsDir() / (name + ".jpg"); }

base::Result<fs::path> generateThumb(App& app, const std::string& name) {
  fs::path rec = app.cfg.capturesDir() / name;
  struct stat st {};
  if (::lstat(rec.c_str(), &st) != 0) {
    int code = (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) ? kThumbNotFound : kThumbOther;
    return base::Error(fmt::format("stat {}: {}", rec.string(), std::strerror(errno)), code);
  }
  // A symbolic link or anything else that is not a recording has no
  // thumbnail.
  if (!S_ISREG(st.st_mode)) return base::Error("not a recording: " + rec.string(), kThumbNotFound);
  fs::path thumb = thumbPathFor(app.cfg, name);
  if (pathExists(thumb)) return thumb;
  if (st.st_size == 0) return base::Error("empty recording", kThumbEmpty);

  std::error_code ec;
  if (!fs::is_directory(app.cfg.thumbsDir(), ec)) {
    if (::mkdir(app.cfg.thumbsDir().c_str(), 0755) != 0 && errno != EEXIST)
      return base::errorf("thumbs: could not create {}: {}", app.cfg.thumbsDir().string(), std::strerror(errno));
  }

  if (!app.thumbGate.tryTake()) return base::Error(errThumbBusy, kThumbBusy);
  GateHold hold{app.thumbGate};
  if (pathExists(thumb)) return thumb;  // made by another caller meanwhile

  fs::path tmp = thumb;
  tmp += ".tmp";
  auto grabbed = grabFrame(rec, tmp, "1");
  // A recording shorter than a second has no frame at 1 s: ffmpeg ends
  // well but writes nothing. Its first frame stands in, so that it gets a
  // thumbnail at all.
  if (grabbed && !nonEmptyFile(tmp)) grabbed = grabFrame(rec, tmp, "");
  if (grabbed && !nonEmptyFile(tmp)) grabbed = base::Error("ffmpeg: no picture in the recording");
  if (!grabbed) {
    ::unlink(tmp.c_str());
    // Out of descriptors ffmpeg could not start: busy, as when another
    // thumbnail holds the gate.
    auto e = grabbed.error().wrap("thumbnail of " + name);
    return e.code() == base::kErrNoDescriptors ? base::Error(e.message(), kThumbBusy) : e;
  }
  if (::rename(tmp.c_str(), thumb.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::errorf("thumbnail of {}: rename: {}", name, std::strerror(err));
  }
  return thumb;
}

namespace {

// dirNames lists the names in dir in name order (nullopt: unreadable);
// regularOnly keeps only regular files.
std::optional<std::vector<std::string>> dirNames(const fs::path& dir, bool regularOnly) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (regularOnly) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool thumbPregenPass(App& app, base::Duration pause) {
  auto entries = dirNames(app.cfg.capturesDir(), true);
  std::set<std::string> recordings;
  for (const auto& name : entries.value_or(std::vector<std::string>{})) {
    if (!endsWith(name, ".mp4")) continue;
    recordings.insert(name);
    if (pathExists(thumbPathFor(app.cfg, name))) continue;
    (void)generateThumb(app, name);
    if (app.stopping.waitFor(pause)) return false;
  }
  // A captures directory that cannot be read says nothing about which
  // recordings are gone, so the thumbnails stay.
  if (!entries) return true;
  auto thumbs = dirNames(app.cfg.thumbsDir(), false);
  if (!thumbs) return true;
  for (const auto& t : *thumbs) {
    if (!endsWith(t, ".jpg")) continue;
    if (recordings.count(t.substr(0, t.size() - 4))) continue;
    ::unlink((app.cfg.thumbsDir() / t).c_str());
  }
  return true;
}

void thumbPregen(App& app) {
  for (;;) {
    if (!thumbPregenPass(app, 3s)) return;
    if (app.stopping.waitFor(30s)) return;
  }
}

}  // namespace control
